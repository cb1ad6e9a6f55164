#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

// Where a blessed helper tool lives, and the record of the updaters that may talk to
// it. All paths are under the platform root of the calling process.
namespace Velmora::Platform::HelperInstallation
{
boost::filesystem::path InstalledHelperPath();     // <helper tools>/com.Velmora.UpdaterHelper
boost::filesystem::path InstalledInstallerPath();  // <helper tools>/com.Velmora.UpdaterHelper.installer
boost::filesystem::path ClientsRecordPath();       // <helper tools>/com.Velmora.UpdaterHelper.clients
boost::filesystem::path PidFilePath();             // <sockets>/com.Velmora.UpdaterHelper.pid

// Lowercase hexadecimal SHA-256 of a file's contents; empty when it cannot be read.
std::string FileDigest(const boost::filesystem::path& file);

// The executable a process runs, as the kernel names it (ends in " (deleted)" when the
// file has been replaced since); empty when the process is gone.
boost::filesystem::path ProcessExecutable(pid_t pid);

// The updater executables that may talk to the helper: one line per executable, its
// digest, a space and its path.
class ClientsRecord
{
public:
    struct Client
    {
        std::string digest;
        std::string path;
    };

    // Reads the record; a missing or unreadable one is empty, malformed lines are skipped.
    static ClientsRecord Load(const boost::filesystem::path& file);

    // Adds the executable, replacing an earlier entry of the same path. False for a path
    // that cannot be recorded (not absolute, or holding a line break).
    bool Add(const std::string& path, const std::string& digest);
    // Writes the record (owner-writable, readable by all) through a temporary file.
    bool Save(const boost::filesystem::path& file, std::string* error) const;

    // True when path is recorded and its recorded digest is digest.
    bool Allows(const std::string& path, const std::string& digest) const;

    const std::vector<Client>& Clients() const { return mClients; }

private:
    std::vector<Client> mClients;
};
}  // namespace Velmora::Platform::HelperInstallation
