#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

// A log file that stays bounded, appended to through a held folder descriptor. When an
// append would take the file past its limit, the file is renamed to "<name>.1" (the older
// one is replaced) and a new one is started. The file is created 0600, belongs to the
// user who writes it, and is never reached through a link. Passwords and tokens are taken
// out of every text before it is written (RedactSecrets).
class CLogFile
{
public:
    static constexpr off_t kDefaultLimit = 1024 * 1024;

    // Opens or creates name in folder, taking over the folder descriptor. Null, with the
    // reason in *error, when the file cannot be opened or is not a regular file of ours.
    static std::unique_ptr<CLogFile> Open(int folder, const std::string& name, off_t limit, std::string* error);

    ~CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // Appends text (whole lines), rotating first when needed. False when nothing could be written.
    bool Append(const std::string& text);

private:
    CLogFile(int folder, std::string name, off_t limit, int file);
    bool StillNamed() const;
    bool Rotate();

    int mFolder;
    std::string mName;
    off_t mLimit;
    int mFile;
};

// The per-user log file: $XDG_STATE_HOME/updater/updater.log when XDG_STATE_HOME is an
// absolute path, else ~/.local/state/updater/updater.log.
boost::filesystem::path UserLogFilePath();

// Opens the per-user log file, making its folders (0700) as needed; the "updater" folder
// and the file are not reached through links. Null with the reason in *error otherwise.
std::unique_ptr<CLogFile> OpenUserLogFile(std::string* error);

// The current time as log files give it, in UTC: "2026-12-13T07:52:42Z".
std::string UtcTimestamp();

// Text with the secrets it may hold replaced by "***": the password of "user:password@"
// in a URL, the value of a parameter whose name says it is a token, a password or a
// secret, and the credentials of an Authorization header.
std::string RedactSecrets(const std::string& text);
