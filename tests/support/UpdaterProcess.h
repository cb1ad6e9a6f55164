#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace Velmora::Testing
{
// A program run as a child process, its standard output and error going to a file.
// A child still running at destruction is killed.
class UpdaterProcess
{
public:
    struct Options
    {
        std::vector<std::pair<std::string, std::string>> environment; // set on top of ours
        std::vector<std::string> unset;                               // names taken out of ours
        std::optional<uid_t> user;                                    // run as this user
        std::optional<gid_t> group;
    };

    UpdaterProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const boost::filesystem::path& outputFile, const Options& options);
    ~UpdaterProcess();

    UpdaterProcess(const UpdaterProcess&) = delete;
    UpdaterProcess& operator=(const UpdaterProcess&) = delete;

    // The exit status once the child has ended within the limit (-1 when killed by a signal).
    std::optional<int> Wait(std::chrono::milliseconds limit);
    bool Running();
    pid_t Pid() const { return mPid; }
    std::string Output() const;

private:
    boost::filesystem::path mOutputFile;
    pid_t mPid = -1;
    std::optional<int> mStatus;
};
} // namespace Velmora::Testing
