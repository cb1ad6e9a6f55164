#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "platform/ChildProcess.h"

namespace Velmora::PlatformTesting
{
namespace fs = boost::filesystem;

// A fresh folder under the system's temporary folder, removed with all it holds.
// Readable by every user, so that a test program run as another user can use it.
class TempFolder
{
public:
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "platform-test-XXXXXX").string();
        mPath = ::mkdtemp(pattern.data());
        ::chmod(mPath.c_str(), 0755);
    }
    ~TempFolder()
    {
        boost::system::error_code error;
        for (fs::recursive_directory_iterator it(mPath, error), end; !error && it != end; it.increment(error))
            if (!fs::is_symlink(it->symlink_status(error)))
                ::chmod(it->path().c_str(), 0755);
        fs::remove_all(mPath, error);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const fs::path& Path() const { return mPath; }

private:
    fs::path mPath;
};

// Sets an environment variable for the scope, then restores it.
class ScopedEnvironment
{
public:
    ScopedEnvironment(std::string name, const std::string& value) : mName(std::move(name))
    {
        if (const char* old = ::getenv(mName.c_str()))
            mOld = old;
        ::setenv(mName.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        if (mOld)
            ::setenv(mName.c_str(), mOld->c_str(), 1);
        else
            ::unsetenv(mName.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string mName;
    std::optional<std::string> mOld;
};

struct ProgramResult
{
    int status = -1;
    std::string output;
    std::string errors;
};

inline std::string ReadFile(const fs::path& file)
{
    std::ifstream input(file.string(), std::ios::binary);
    std::ostringstream text;
    text << input.rdbuf();
    return text.str();
}

inline void WriteFile(const fs::path& file, const std::string& contents)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::binary | std::ios::trunc) << contents;
}

// Runs a program to its end with an argument vector; its output is collected.
inline ProgramResult RunProgram(const std::vector<std::string>& arguments,
                                std::optional<std::vector<std::string>> environment = std::nullopt)
{
    TempFolder capture;
    const fs::path outputFile = capture.Path() / "output";
    const fs::path errorsFile = capture.Path() / "errors";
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

// Waits until condition holds; false when it still does not after the deadline (which
// is generous: only a broken build waits that long).
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds deadline = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The path of a tool program of the build tree.
inline std::string Tool(const std::string& name) { return (fs::path(UPDATER_PLATFORM_TOOLS_DIR) / name).string(); }
}  // namespace Velmora::PlatformTesting
