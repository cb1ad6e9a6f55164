#include "basictools/logger/CLogFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "basictools/DescriptorWrite.h"

namespace fs = boost::filesystem;

namespace
{
const char* const kUserLogFolder = "updater";
const char* const kUserLogName = "updater.log";

std::string Reason(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Opens name in folder for appending, creating it 0600; a link, a file of another user
// or anything but a regular file is refused.
int OpenForAppend(int folder, const std::string& name, std::string* error)
{
    // Non-blocking, so that a named pipe put in the file's place cannot hold us.
    const int file = ::openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                              S_IRUSR | S_IWUSR);
    if (file < 0)
    {
        *error = Reason("cannot open " + name);
        return -1;
    }
    struct stat info;
    if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    {
        *error = name + " is not a regular file of ours";
        ::close(file);
        return -1;
    }
    if ((info.st_mode & 07777) != (S_IRUSR | S_IWUSR))
        ::fchmod(file, S_IRUSR | S_IWUSR);
    ::fcntl(file, F_SETFL, O_WRONLY | O_APPEND);
    return file;
}

fs::path StateHome()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return state;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
    {
        const passwd* entry = ::getpwuid(::geteuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    return home != nullptr ? fs::path(home) / ".local" / "state" : fs::path();
}

// Makes every missing folder of absolute, 0700.
bool MakeFolders(const fs::path& absolute, std::string* error)
{
    fs::path made;
    for (const fs::path& part : absolute)
    {
        made /= part;
        if (::mkdir(made.c_str(), S_IRWXU) != 0 && errno != EEXIST)
        {
            *error = Reason("cannot create " + made.string());
            return false;
        }
    }
    return true;
}

bool IsNameCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool EndsValue(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) || std::strchr("&;,\"')#", c) != nullptr;
}

// The user information of an authority that starts at start: the text before its last
// "@"; empty when there is none.
std::size_t UserInfoLength(const std::string& text, std::size_t start)
{
    std::size_t end = start;
    while (end < text.size() && !EndsValue(text[end]) && text[end] != '/' && text[end] != '?')
        ++end;
    const std::size_t at = end == start ? std::string::npos : text.rfind('@', end - 1);
    return at != std::string::npos && at >= start ? at - start : 0;
}

// "scheme://user:password@host" -> "scheme://***@host", and the same without a scheme:
// "user:password@host:port" -> "***@host:port" (a plain "user@host" is left alone).
std::string RedactUserInfo(std::string text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const bool wordStart = i == 0 || EndsValue(text[i - 1]) || text[i - 1] == '(';
        std::size_t start = std::string::npos;
        if (text.compare(i, 3, "://") == 0)
            start = i + 3;
        else if (wordStart && !EndsValue(text[i]))
            start = i;
        if (start == std::string::npos)
            continue;
        const std::size_t length = UserInfoLength(text, start);
        const bool schemeless = start == i;
        if (length > 0 && (!schemeless || text.substr(start, length).find(':') != std::string::npos))
            text.replace(start, length, "***");
        i = start;
    }
    return text;
}

// "access_token=abc", "password: abc", "Authorization: Basic abc" -> their values as "***".
std::string RedactNamedValues(std::string text)
{
    static const char* const kSecretNames[] = {"token", "password", "passwd", "secret", "authorization"};
    std::size_t i = 0;
    while (i < text.size())
    {
        if (!IsNameCharacter(text[i]))
        {
            ++i;
            continue;
        }
        const std::size_t nameStart = i;
        while (i < text.size() && IsNameCharacter(text[i]))
            ++i;
        if (i >= text.size() || (text[i] != '=' && text[i] != ':'))
            continue;
        std::string name = text.substr(nameStart, i - nameStart);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto secret = std::find_if(std::begin(kSecretNames), std::end(kSecretNames),
                                         [&name](const char* word) { return name.find(word) != std::string::npos; });
        if (secret == std::end(kSecretNames) || text.compare(i, 3, "://") == 0)
            continue;
        std::size_t value = i + 1;
        while (value < text.size() && (text[value] == ' ' || text[value] == '"' || text[value] == '\''))
            ++value;
        std::size_t end = value;
        // An Authorization header's value is a scheme and credentials: all of the line.
        const bool wholeLine = std::strcmp(*secret, "authorization") == 0;
        while (end < text.size() && text[end] != '\n' && (wholeLine || !EndsValue(text[end])))
            ++end;
        if (end > value)
            text.replace(value, end - value, "***");
        i = value + 3;
    }
    return text;
}
} // namespace

std::unique_ptr<CLogFile> CLogFile::Open(int folder, const std::string& name, off_t limit, std::string* error)
{
    const int file = OpenForAppend(folder, name, error);
    if (file < 0)
    {
        ::close(folder);
        return nullptr;
    }
    return std::unique_ptr<CLogFile>(new CLogFile(folder, name, limit, file));
}

CLogFile::CLogFile(int folder, std::string name, off_t limit, int file)
    : mFolder(folder), mName(std::move(name)), mLimit(limit), mFile(file)
{
}

CLogFile::~CLogFile()
{
    ::close(mFile);
    ::close(mFolder);
}

bool CLogFile::Append(const std::string& text)
{
    const std::string redacted = RedactSecrets(text);
    struct stat info;
    if (::fstat(mFile, &info) == 0 && info.st_size > 0 && info.st_size + static_cast<off_t>(redacted.size()) > mLimit)
        Rotate();
    return Velmora::WriteAll(mFile, redacted);
}

// True when the name still leads to our file, and not to the one another process started.
bool CLogFile::StillNamed() const
{
    struct stat ours;
    struct stat named;
    return ::fstat(mFile, &ours) == 0 && ::fstatat(mFolder, mName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ours.st_dev == named.st_dev && ours.st_ino == named.st_ino;
}

bool CLogFile::Rotate()
{
    const std::string old = mName + ".1";
    if (StillNamed() && ::renameat(mFolder, mName.c_str(), mFolder, old.c_str()) != 0)
        return false;
    std::string error;
    const int file = OpenForAppend(mFolder, mName, &error);
    if (file < 0)
        return false;
    ::close(mFile);
    mFile = file;
    return true;
}

fs::path UserLogFilePath()
{
    const fs::path home = StateHome();
    return home.empty() ? fs::path() : home / kUserLogFolder / kUserLogName;
}

std::unique_ptr<CLogFile> OpenUserLogFile(std::string* error)
{
    const fs::path stateHome = StateHome();
    if (stateHome.empty())
    {
        *error = "no home folder";
        return nullptr;
    }
    if (!MakeFolders(stateHome, error))
        return nullptr;
    const int state = ::open(stateHome.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (state < 0)
    {
        *error = Reason("cannot open " + stateHome.string());
        return nullptr;
    }
    if (::mkdirat(state, kUserLogFolder, S_IRWXU) != 0 && errno != EEXIST)
    {
        *error = Reason("cannot create " + (stateHome / kUserLogFolder).string());
        ::close(state);
        return nullptr;
    }
    const int folder = ::openat(state, kUserLogFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(state);
    struct stat info;
    if (folder < 0 || ::fstat(folder, &info) != 0 || info.st_uid != ::geteuid())
    {
        *error = (stateHome / kUserLogFolder).string() + " is not a folder of ours";
        if (folder >= 0)
            ::close(folder);
        return nullptr;
    }
    if ((info.st_mode & 07777) != S_IRWXU)
        ::fchmod(folder, S_IRWXU);
    // Refused write access shows when the file is created, not when the folder is opened.
    std::unique_ptr<CLogFile> file = CLogFile::Open(folder, kUserLogName, CLogFile::kDefaultLimit, error);
    if (!file)
        *error = (stateHome / kUserLogFolder).string() + ": " + *error;
    return file;
}

std::string UtcTimestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[sizeof "2000-01-01T00:00:00Z"];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string RedactSecrets(const std::string& text)
{
    return RedactNamedValues(RedactUserInfo(text));
}
