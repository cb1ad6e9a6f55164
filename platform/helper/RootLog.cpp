/*
 * Keeps one process-wide log handle behind a mutex. Open replaces the handle and the program name,
 * and Write appends a timestamped line only while a handle is there, so lines written before Open,
 * or after a failed Open, are dropped.
 */
#include "platform/helper/RootLog.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>

#include "basictools/logger/CLogFile.h"
#include "platform/system/PlatformPaths.h"
#include "platform/system/TrustedFiles.h"

namespace Velmora::Helper::RootLog
{
namespace
{
const char* const kFolder = "/var/log";
const char* const kName = "UpdaterHelper.log";

struct State
{
    std::mutex mutex;
    std::unique_ptr<CLogFile> file;
    std::string program;
};

// A function-local static is built on first use, with thread-safe initialization, by whichever
// function reaches it first.
State& TheLog()
{
    static State state;
    return state;
}

} // namespace

boost::filesystem::path Path()
{
    return Velmora::Platform::UnderPlatformRoot(kFolder) / kName;
}

void Open(const std::string& program)
{
    std::string error;
    Velmora::Platform::FileDescriptor folder =
        Velmora::Platform::TrustedFiles::OpenFolder(Path().parent_path(), true, &error);
    // Release gives the held folder's descriptor over to the log file.
    std::unique_ptr<CLogFile> file =
        folder.Valid() ? CLogFile::Open(folder.Release(), kName, CLogFile::kDefaultLimit, &error) : nullptr;
    if (!file)
        std::cerr << program << ": not writing " << Path().string() << ": " << error << '\n';
    State& state = TheLog();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.file = std::move(file);
    state.program = program;
}

void Write(const std::string& text)
{
    std::string line = text;
    // Uses the same range as the request checks, so any text, even text from a peer, stays on one
    // line.
    std::replace_if(
        line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
    State& state = TheLog();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.file)
        state.file->Append(UtcTimestamp() + " " + state.program + "[" + std::to_string(::getpid()) + "]: " + line +
                           "\n");
}
} // namespace Velmora::Helper::RootLog
