/*
 * Builds the list of release keys root trusts and judges root's staged copy against an install
 * request. TrustedKeys joins the built-in keys with those of a keys file that only root can
 * change. Malformed keys are dropped with a line on standard error, and duplicates are dropped
 * silently. Refusal takes that list, so its outcome depends on whether any key was found: with
 * none, a matching SHA-256 is enough, and with some, a verified signed release is needed as well.
 */
#include "platform/helper/ImageCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <sstream>

#include "platform/system/TrustedFiles.h"

using Velmora::Platform::ReleaseKey;

namespace Velmora::Helper
{
namespace
{
// Bounds what is read into memory; a larger file is ignored whole rather than read in part.
constexpr off_t kMaxKeysFileSize = 64 * 1024;

// Keeps only the first occurrence of each key, so a key that is both built in and in the file is
// tried once.
void AddKey(const std::string& text, const std::string& origin, std::vector<ReleaseKey>* keys)
{
    const std::optional<ReleaseKey> key = ReleaseKey::FromBase64(text);
    if (!key)
        std::cerr << "UpdaterHelper: ignoring the " << origin << ": not the base64 of an Ed25519 public key\n";
    else if (std::find(keys->begin(), keys->end(), *key) == keys->end())
        keys->push_back(*key);
}

// The text of the keys file, or nothing when there is none root alone can change.
std::optional<std::string> ReadKeysFile(int helperToolsFolder)
{
    const Velmora::Platform::FileDescriptor file =
        Velmora::Platform::TrustedFiles::OpenEntry(helperToolsFolder, Velmora::Platform::kReleaseKeysFileName);
    if (!file.Valid())
        return std::nullopt;
    struct stat info;
    if (!Velmora::Platform::TrustedFiles::OnlyRootCanChange(file.Get()) || ::fstat(file.Get(), &info) != 0 ||
        info.st_size > kMaxKeysFileSize)
    {
        std::cerr << "UpdaterHelper: ignoring " << Velmora::Platform::kReleaseKeysFileName
                  << ": not root's alone, or too large\n";
        return std::nullopt;
    }
    // Sized from fstat and read with pread at explicit offsets; if the file shrinks meanwhile, a
    // short read ends the loop and the resize keeps only the bytes read.
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::pread(file.Get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return text;
}
} // namespace

std::vector<ReleaseKey> ImageCheck::TrustedKeys(int helperToolsFolder)
{
    std::vector<ReleaseKey> keys;
    std::istringstream builtIn(Velmora::Platform::BuiltInReleaseKeys());
    for (std::string key; builtIn >> key;)
        AddKey(key, "built-in release key", &keys);
    if (const std::optional<std::string> text = ReadKeysFile(helperToolsFolder))
        for (const auto& [number, key] : Velmora::Platform::ReleaseKeyLines(*text))
            AddKey(key, "release key on line " + std::to_string(number), &keys);
    return keys;
}

std::string ImageCheck::Refusal(const StagedImage& copy, const InstallRequest& request,
                                const std::vector<ReleaseKey>& keys)
{
    // Checked first, whatever the keys are; with no trusted keys this match is the whole check.
    if (copy.Sha256() != request.sha256)
        return "refused: the disk image's SHA-256 is " + copy.Sha256() + ", not the " + request.sha256 +
               " it was downloaded with";
    if (keys.empty())
        return std::string();
    if (!request.release)
        return "refused: release keys are trusted and the request carries no signed release";
    if (request.release->size != copy.Size())
        return "refused: the disk image's size is not the signed release's";
    // The statement's SHA-256 is the request's (ReadInstall puts it there), and the check above
    // made that the copy's, so a verified signature covers these very bytes.
    const std::string statement = Velmora::Platform::ReleaseStatement(*request.release);
    const std::optional<std::string> signature = Velmora::Platform::DecodeBase64(request.signature);
    const bool verified = signature && std::any_of(keys.begin(), keys.end(), [&](const ReleaseKey& key) {
                              return key.Verifies(statement, *signature);
                          });
    return verified ? std::string() : "refused: the release's signature does not verify under any trusted release key";
}
} // namespace Velmora::Helper
