#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "platform/system/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitFor.h"

namespace Velmora::PlatformTesting
{
namespace fs = boost::filesystem;

using Testing::ReadFile;
using Testing::ScopedEnvironment;
using Testing::TempFolder;
using Testing::WaitFor;

struct ProgramResult
{
    int status = -1;
    std::string output;
    std::string errors;
};

inline void WriteFile(const fs::path& file, const std::string& contents)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::binary | std::ios::trunc) << contents;
}

// Lets every user reach folder: it and each folder above it up to top (both must
// exist, folder below top) become 0755, whatever the umask made of them. Nothing above
// top is touched.
inline void OpenToAll(const fs::path& top, const fs::path& folder)
{
    const std::string base = fs::canonical(top).string();
    for (fs::path path = fs::canonical(folder); path.string().rfind(base, 0) == 0; path = path.parent_path())
    {
        ::chmod(path.c_str(), 0755);
        if (path.string() == base)
            break;
    }
}

// Runs a program to its end with an argument vector; its output is collected.
inline ProgramResult RunProgram(const std::vector<std::string>& arguments,
                                std::optional<std::vector<std::string>> environment = std::nullopt)
{
    TempFolder capture;
    const fs::path outputFile = capture.Path("output");
    const fs::path errorsFile = capture.Path("errors");
    const int output = ::open(outputFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    const int errors = ::open(errorsFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    Platform::ChildProcess::Setup setup;
    setup.arguments = arguments;
    setup.environment = std::move(environment);
    setup.output = output;
    setup.errors = errors;
    Platform::ChildProcess child;
    std::string startError;
    ProgramResult result;
    if (child.Start(setup, &startError))
        result.status = child.Wait();
    else
        result.errors = startError;
    ::close(output);
    ::close(errors);
    result.output = ReadFile(outputFile);
    result.errors += ReadFile(errorsFile);
    return result;
}

// The path of a tool program of the build tree.
inline std::string Tool(const std::string& name)
{
    return (fs::path(UPDATER_PLATFORM_TOOLS_DIR) / name).string();
}
} // namespace Velmora::PlatformTesting
