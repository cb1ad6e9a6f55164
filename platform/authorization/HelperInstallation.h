#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "platform/system/FileDescriptor.h"

// Where a blessed helper tool lives, and the record of the updaters that may talk to
// it. All paths are under the platform root of the calling process. The root side
// reaches them only through the trusted folders below (TrustedFiles.h).
namespace Velmora::Platform::HelperInstallation
{
boost::filesystem::path InstalledHelperPath();    // <helper tools>/com.Velmora.UpdaterHelper
boost::filesystem::path InstalledInstallerPath(); // <helper tools>/com.Velmora.UpdaterHelper.installer
boost::filesystem::path ClientsRecordPath();      // <helper tools>/com.Velmora.UpdaterHelper.clients
boost::filesystem::path PidFilePath();            // <sockets>/com.Velmora.UpdaterHelper.pid

// The helper tools folder and the sockets folder, opened as trusted folders; the
// platform root must be trusted too. With create, missing folders are made.
FileDescriptor OpenHelperToolsFolder(bool create, std::string* error);
FileDescriptor OpenSocketsFolder(bool create, std::string* error);

// Lowercase hexadecimal SHA-256 of a file's contents; empty when it cannot be read.
std::string FileDigest(const boost::filesystem::path& file);
// The same of an open file, read from its start whatever its offset.
std::string FileDigest(int file);

// The pid file of a running helper, in the sockets folder: its pid and the user it
// serves, "<pid> <uid>".
struct PidRecord
{
    pid_t pid = -1;
    uid_t user = static_cast<uid_t>(-1);
};
// The record, or a pid of -1 when there is none (or it is not a plain file).
PidRecord ReadPidFile(int socketsFolder);
bool WritePidFile(int socketsFolder, const PidRecord& record, std::string* error);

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

    // Reads the record from the helper tools folder; a missing or unreadable one (or one
    // that is not a plain file) is empty, malformed lines are skipped.
    static ClientsRecord Load(int helperToolsFolder);

    // Adds the executable, replacing an earlier entry of the same path. False for a path
    // that cannot be recorded (not absolute, or holding a line break).
    bool Add(const std::string& path, const std::string& digest);
    // Writes the record (root's, readable by all) into the helper tools folder.
    bool Save(int helperToolsFolder, std::string* error) const;

    // True when path is recorded and its recorded digest is digest.
    bool Allows(const std::string& path, const std::string& digest) const;

    const std::vector<Client>& Clients() const { return mClients; }

private:
    std::vector<Client> mClients;
};
} // namespace Velmora::Platform::HelperInstallation
