/*
 * Collects the Ed25519 public keys that release signatures must verify under and checks product
 * descriptions against them. Load takes the keys built into the program first and then those of a
 * keys file, which AddFile reads only after checking it through one open descriptor. Add parses
 * each key and drops duplicates. Verify accepts everything when no key was loaded; otherwise the
 * description's SHA-256 and signature must verify, under some key, over the statement of its
 * facts. Claimed returns those facts without checking.
 */
#include "updatemanager/src/resources/ReleaseTrust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "updatemanager/src/Log.h"

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager
{
namespace
{
fs::path ProgramFolder()
{
    char buffer[4096];
    // readlink writes no terminating NUL, so the returned length bounds the text; a failure gives
    // an empty path, and then no keys file is read.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return {};
    return fs::path(std::string(buffer, static_cast<std::size_t>(length))).parent_path();
}

// Closes the descriptor when it goes.
class Descriptor
{
public:
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor()
    {
        // A failed open stores a negative value, which is not closed.
        if (mFd >= 0)
            close(mFd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return mFd; }

private:
    int mFd;
};

void Refuse(const fs::path& keysFile, const std::string& why)
{
    Log()->buildLog(kManagerLogCategory, eLogError, "Ignoring the release keys file ", keysFile, ": ", why);
}
} // namespace

ReleaseTrust ReleaseTrust::ForThisProgram()
{
    const fs::path folder = ProgramFolder();
    return Load(Platform::BuiltInReleaseKeys(), folder.empty() ? fs::path() : folder / kKeysFileName);
}

ReleaseTrust ReleaseTrust::Load(const std::string& embedded, const fs::path& keysFile)
{
    ReleaseTrust trust;
    std::istringstream keys(embedded);
    // Built-in keys are separated by any whitespace and are all added before the file's keys.
    for (std::string key; keys >> key;)
        trust.Add(key, "built-in release key");
    if (!keysFile.empty())
        trust.AddFile(keysFile);
    if (!trust.Enforced())
        Log()->buildLog(kManagerLogCategory, eLogWarning, "No trusted release key: releases are not signature-checked");
    return trust;
}

void ReleaseTrust::Add(const std::string& text, const std::string& origin)
{
    const std::optional<ReleaseKey> key = ReleaseKey::FromBase64(text);
    if (!key)
    {
        Log()->buildLog(kManagerLogCategory, eLogError, "Ignoring the ", origin, " '", text,
                        "': not the base64 of an Ed25519 public key");
        return;
    }
    // The same key from two places is kept once.
    if (std::find(mKeys.begin(), mKeys.end(), *key) == mKeys.end())
        mKeys.push_back(*key);
}

void ReleaseTrust::AddFile(const fs::path& keysFile)
{
    // Opened once and examined through the descriptor: what is checked is what is read.
    const Descriptor file(open(keysFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from blocking on a FIFO; a
    // missing file is normal and logs nothing.
    if (file.Get() < 0)
    {
        if (errno != ENOENT)
            Refuse(keysFile, std::strerror(errno));
        return;
    }
    struct stat status
    {
    };
    if (fstat(file.Get(), &status) != 0)
        return Refuse(keysFile, std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return Refuse(keysFile, "not a regular file");
    // The file must belong to root or to the effective user running the program.
    if (status.st_uid != 0 && status.st_uid != geteuid())
        return Refuse(keysFile, "owned by user " + std::to_string(status.st_uid) + ", neither root nor this user");
    // Group or world write permission would let another account replace the keys, so such a file
    // is refused.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Refuse(keysFile, "writable by group or others");
    // The size limit is checked before the buffer is sized from st_size.
    if (status.st_size > kMaxKeysFileSize)
        return Refuse(keysFile, "larger than " + std::to_string(kMaxKeysFileSize) + " bytes");

    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size())
    {
        // read may return fewer bytes than asked for, so the loop continues until the announced
        // size is filled, retrying after an interrupted call.
        const ssize_t count = read(file.Get(), text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        // End of file before st_size bytes means the file shrank after fstat.
        if (count <= 0)
            return Refuse(keysFile, count < 0 ? std::strerror(errno) : "shorter than announced");
        done += static_cast<std::size_t>(count);
    }

    // Each key keeps its line number, so a rejected key can be named in the log.
    for (const auto& [number, key] : Platform::ReleaseKeyLines(text))
        Add(key, "release key on line " + std::to_string(number) + " of " + keysFile.string());
}

std::optional<SignedRelease> ReleaseTrust::Claimed(const ProductDescription& description, const std::string& platform)
{
    if (description.sha256.empty() || description.signature.empty())
        return std::nullopt;
    return SignedRelease{
        {description.type, description.sku, platform, description.version, description.size, description.sha256},
        description.signature};
}

ReleaseVerdict ReleaseTrust::Verify(const ProductDescription& description, const std::string& platform) const
{
    ReleaseVerdict verdict;
    // With no trusted key the release is accepted and sha256 stays unset, which tells the caller
    // that nothing was checked.
    if (!Enforced())
    {
        verdict.accepted = true;
        return verdict;
    }
    // From here sha256 is set but empty, marking a checked release that stays refused unless a key
    // accepts it.
    verdict.sha256 = std::string();
    if (description.sha256.empty() || description.signature.empty())
    {
        verdict.reason = "unsigned release (no \"sha256\" or no \"signature\")";
        return verdict;
    }
    const std::string statement = ReleaseStatement(
        {description.type, description.sku, platform, description.version, description.size, description.sha256});
    // An empty statement means ReleaseStatement could not build one from these facts; a size of 0
    // is refused as well.
    if (statement.empty() || description.size == 0)
    {
        verdict.reason = "malformed release facts (size, SHA-256 or a field cannot be signed)";
        return verdict;
    }
    const std::optional<std::string> signature = DecodeBase64(description.signature);
    // The decoded signature must have exactly ReleaseKey::kSignatureSize bytes.
    if (!signature || signature->size() != ReleaseKey::kSignatureSize)
    {
        verdict.reason = "malformed signature (not the base64 of an Ed25519 signature)";
        return verdict;
    }
    for (const ReleaseKey& key : mKeys)
    {
        // The first key that verifies accepts the release, so the order of mKeys does not change
        // the outcome.
        if (key.Verifies(statement, *signature))
        {
            verdict.accepted = true;
            verdict.sha256 = description.sha256;
            return verdict;
        }
    }
    verdict.reason = "signature does not verify under any trusted release key";
    return verdict;
}
} // namespace Velmora::UpdateManager
