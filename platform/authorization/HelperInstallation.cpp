/*
 * Derives the helper's fixed paths from the helper tools and sockets folders. Those folders are
 * opened through TrustedFiles once the platform root itself opens as trusted. The pid file and the
 * clients record are small text files read through ReadEntry and rewritten whole through
 * ReplaceEntry, each in a form its reader parses back. FileDigest streams a file through SHA-256
 * with pread, giving lowercase hex, or empty on a read error.
 */
#include "platform/authorization/HelperInstallation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "basictools/DescriptorWrite.h"
#include "basictools/Digest.h"
#include "platform/system/PlatformPaths.h"
#include "platform/system/TrustedFiles.h"

namespace fs = boost::filesystem;

namespace Velmora::Platform::HelperInstallation
{
namespace
{
// Reading a record stops once 1 MiB has been taken in.
constexpr std::size_t kMaxRecordSize = 1024 * 1024;

// The platform root must exist and be trusted; only folders below it are made.
FileDescriptor OpenBelowPlatformRoot(const std::string& fixedPath, bool create, std::string* error)
{
    // The platform root is only opened, never created, even when create asks for the folder below
    // it to be made.
    if (!TrustedFiles::OpenFolder(PlatformRoot(), false, error).Valid())
        return FileDescriptor();
    return TrustedFiles::OpenFolder(UnderPlatformRoot(fixedPath), create, error);
}

// The contents of the plain file name in folder, up to limit bytes; empty when there is none.
std::string ReadEntry(int folder, const std::string& name)
{
    const FileDescriptor file = TrustedFiles::OpenEntry(folder, name);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Interrupted reads are retried. End of file or another read error ends the loop, and a
    // missing entry gives empty text.
    while (file.Valid() && text.size() < kMaxRecordSize &&
           ((n = ::read(file.Get(), buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
    return text;
}
} // namespace

fs::path InstalledHelperPath()
{
    return PrivilegedHelperToolsFolder() / kHelperLabel;
}

fs::path InstalledInstallerPath()
{
    return PrivilegedHelperToolsFolder() / (std::string(kHelperLabel) + ".installer");
}

fs::path ClientsRecordPath()
{
    return PrivilegedHelperToolsFolder() / (std::string(kHelperLabel) + ".clients");
}

fs::path PidFilePath()
{
    return SocketsFolder() / (std::string(kHelperLabel) + ".pid");
}

FileDescriptor OpenHelperToolsFolder(bool create, std::string* error)
{
    return OpenBelowPlatformRoot("/Library/PrivilegedHelperTools", create, error);
}

FileDescriptor OpenSocketsFolder(bool create, std::string* error)
{
    return OpenBelowPlatformRoot("/var/run/com.Velmora", create, error);
}

std::string FileDigest(const fs::path& file)
{
    const FileDescriptor input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return input.Valid() ? FileDigest(input.Get()) : std::string();
}

std::string FileDigest(int file)
{
    Digest digest(Digest::Algorithm::kSha256);
    char buffer[64 * 1024];
    off_t offset = 0;
    for (;;)
    {
        // Reading by offset from 0 covers the whole file whatever its current offset, and leaves
        // that offset alone.
        const ssize_t n = ::pread(file, buffer, sizeof(buffer), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::string();
        if (n == 0)
            break;
        digest.Update(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return digest.HexDigest();
}

PidRecord ReadPidFile(int socketsFolder)
{
    std::istringstream input(ReadEntry(socketsFolder, PidFilePath().filename().string()));
    long pid = -1;
    long user = -1;
    PidRecord record;
    // "1234 1000" gives pid 1234 serving uid 1000. Unparsable text, a pid of 0 or 1, or a negative
    // uid leaves the default with pid -1.
    if (input >> pid >> user && pid > 1 && user >= 0)
        record = {static_cast<pid_t>(pid), static_cast<uid_t>(user)};
    return record;
}

bool WritePidFile(int socketsFolder, const PidRecord& record, std::string* error)
{
    const std::string text = std::to_string(record.pid) + " " + std::to_string(record.user) + "\n";
    return TrustedFiles::ReplaceEntry(
        socketsFolder, PidFilePath().filename().string(), 0644, [&](int file) { return WriteAll(file, text); }, error);
}

fs::path ProcessExecutable(pid_t pid)
{
    boost::system::error_code error;
    // Gives an empty path when /proc has no such process or its link cannot be read.
    const fs::path executable = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? fs::path() : executable;
}

ClientsRecord ClientsRecord::Load(int helperToolsFolder)
{
    ClientsRecord record;
    std::istringstream input(ReadEntry(helperToolsFolder, ClientsRecordPath().filename().string()));
    std::string line;
    while (std::getline(input, line))
    {
        const std::size_t space = line.find(' ');
        // A line is taken only when its first space sits at index 64, the length of a hex SHA-256
        // digest, and an absolute path follows. The digest holds no space, so the path may contain
        // spaces.
        if (space == 64 && line.size() > space + 1 && line[space + 1] == '/')
            record.mClients.push_back({line.substr(0, space), line.substr(space + 1)});
    }
    return record;
}

bool ClientsRecord::Add(const std::string& path, const std::string& digest)
{
    // These checks keep every saved line one that Load reads back.
    if (path.empty() || path.front() != '/' || path.find_first_of("\r\n") != std::string::npos || digest.size() != 64)
        return false;
    // Removing the earlier entry first keeps one line per path.
    mClients.erase(std::remove_if(mClients.begin(), mClients.end(), [&](const Client& c) { return c.path == path; }),
                   mClients.end());
    mClients.push_back({digest, path});
    return true;
}

bool ClientsRecord::Save(int helperToolsFolder, std::string* error) const
{
    std::string text;
    for (const Client& client : mClients)
        text += client.digest + ' ' + client.path + '\n';
    return TrustedFiles::ReplaceEntry(
        helperToolsFolder, ClientsRecordPath().filename().string(), 0644,
        [&](int file) { return WriteAll(file, text); }, error);
}

bool ClientsRecord::Allows(const std::string& path, const std::string& digest) const
{
    // An empty digest, such as FileDigest's result for an unreadable file, never matches.
    return !digest.empty() && std::any_of(mClients.begin(), mClients.end(),
                                          [&](const Client& c) { return c.path == path && c.digest == digest; });
}
} // namespace Velmora::Platform::HelperInstallation
