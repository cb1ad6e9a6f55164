/*
 * Computes where the blessed helper, its installer, the clients record and the pid file live, and
 * keeps the record of updater executables allowed to talk to the helper. FileDigest hashes a
 * file's bytes with SHA-256, so a client is matched by content as well as by path, and
 * ProcessExecutable asks the kernel which file a process runs. A ClientsRecord is read with Load,
 * changed with Add, written back with Save and queried with Allows. Load accepts only the "digest
 * space path" lines that Save writes.
 */
#include "platform/HelperInstallation.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <boost/filesystem/operations.hpp>

#include "basictools/Digest.h"
#include "platform/PlatformPaths.h"

namespace fs = boost::filesystem;

namespace Velmora::Platform::HelperInstallation
{
fs::path InstalledHelperPath() { return PrivilegedHelperToolsFolder() / kHelperLabel; }

fs::path InstalledInstallerPath() { return PrivilegedHelperToolsFolder() / (std::string(kHelperLabel) + ".installer"); }

fs::path ClientsRecordPath() { return PrivilegedHelperToolsFolder() / (std::string(kHelperLabel) + ".clients"); }

fs::path PidFilePath() { return SocketsFolder() / (std::string(kHelperLabel) + ".pid"); }

std::string FileDigest(const fs::path& file)
{
    std::ifstream input(file.string(), std::ios::binary);
    if (!input)
        return std::string();
    Digest digest(Digest::Algorithm::kSha256);
    char buffer[64 * 1024];
    // The last short read sets failbit but still leaves gcount() above zero, so the tail is hashed
    // too: a 100 KiB file is hashed as 64 KiB, then 36 KiB, and the next read with gcount() 0 ends
    // the loop.
    while (input.read(buffer, sizeof(buffer)) || input.gcount() > 0)
        digest.Update(buffer, static_cast<std::size_t>(input.gcount()));
    // End of file also sets failbit, so only badbit marks a real read error.
    if (input.bad())
        return std::string();
    return digest.HexDigest();
}

fs::path ProcessExecutable(pid_t pid)
{
    boost::system::error_code error;
    const fs::path executable = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    // The error_code overload reports a missing process as an error instead of throwing.
    return error ? fs::path() : executable;
}

ClientsRecord ClientsRecord::Load(const fs::path& file)
{
    ClientsRecord record;
    std::ifstream input(file.string());
    std::string line;
    while (std::getline(input, line))
    {
        const std::size_t space = line.find(' ');
        // A hex SHA-256 digest is 64 characters, so the first space must sit at index 64 and a
        // path starting with '/' must follow; a path may hold further spaces because only the
        // first is searched for.
        if (space == 64 && line.size() > space + 1 && line[space + 1] == '/')
            record.mClients.push_back({line.substr(0, space), line.substr(space + 1)});
    }
    return record;
}

bool ClientsRecord::Add(const std::string& path, const std::string& digest)
{
    // The digest length and the absolute, single-line path are the same shape Load accepts, so
    // every added entry survives a save and reload.
    if (path.empty() || path.front() != '/' || path.find_first_of("\r\n") != std::string::npos || digest.size() != 64)
        return false;
    // Removing any entry with this path first keeps at most one entry per path; the new one goes
    // to the end.
    mClients.erase(std::remove_if(mClients.begin(), mClients.end(), [&](const Client& c) { return c.path == path; }),
                   mClients.end());
    mClients.push_back({digest, path});
    return true;
}

bool ClientsRecord::Save(const fs::path& file, std::string* error) const
{
    // Written beside the record and renamed over it, so a reader sees either the old record or the
    // whole new one.
    const fs::path partial = file.string() + ".partial";
    {
        std::ofstream output(partial.string(), std::ios::trunc);
        for (const Client& client : mClients)
            output << client.digest << ' ' << client.path << '\n';
        if (!output.flush())
        {
            *error = "cannot write " + partial.string();
            return false;
        }
    }
    ::chmod(partial.c_str(), 0644);
    boost::system::error_code fsError;
    fs::rename(partial, file, fsError);
    if (fsError)
    {
        *error = "cannot write " + file.string() + ": " + fsError.message();
        return false;
    }
    return true;
}

bool ClientsRecord::Allows(const std::string& path, const std::string& digest) const
{
    // An empty digest, which FileDigest returns for an unreadable file, never matches.
    return !digest.empty() && std::any_of(mClients.begin(), mClients.end(), [&](const Client& c) {
               return c.path == path && c.digest == digest;
           });
}
}  // namespace Velmora::Platform::HelperInstallation
