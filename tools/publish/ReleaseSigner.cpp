/*
 * Creates Ed25519 release-signing key pairs on disk and signs release statements with a loaded
 * private key, all through OpenSSL's EVP interface. GenerateReleaseKeys first checks that none of
 * its three target files exists. It then generates the key, derives the base64 public-key line and
 * writes each file through WriteNew, which refuses to replace anything. ReleaseSigner owns one
 * EVP_PKEY, read from PEM in its constructor and freed in its destructor; Sign and PublicKeyLine
 * both use that key.
 */
#include "tools/publish/ReleaseSigner.h"

#include "platform/release/ReleaseSignature.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace Velmora::Publish
{
namespace
{
using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string RawPublicKeyLine(EVP_PKEY* key)
{
    // A raw Ed25519 public key is 32 bytes, so 64 leaves room. length goes in as the buffer size
    // and comes back as the number of bytes written.
    unsigned char raw[64];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1)
        throw std::runtime_error("cannot read the public key's bytes");
    return Platform::EncodeBase64(std::string(reinterpret_cast<const char*>(raw), length));
}

// Creates file (never replacing one) with the mode and writes through write.
void WriteNew(const fs::path& file, mode_t mode, const std::function<bool(FILE*)>& write)
{
    // O_EXCL makes the call fail with EEXIST when the file exists, and O_NOFOLLOW refuses a
    // symbolic link in its place, so no existing file is written through.
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error(file.string() + ": " + std::strerror(errno) +
                                 (errno == EEXIST ? " (keys are never overwritten)" : ""));
    // The umask could only have taken bits away; the mode is exact all the same.
    fchmod(fd, mode);
    FILE* stream = fdopen(fd, "w");
    if (stream == nullptr)
    {
        close(fd);
        throw std::runtime_error(file.string() + ": " + std::strerror(errno));
    }
    const bool written = write(stream);
    // fclose runs even when write failed, so the stream is released either way, and a flush error
    // at close is reported like a write error.
    if (std::fclose(stream) != 0 || !written)
        throw std::runtime_error("cannot write " + file.string());
}
} // namespace

std::string GenerateReleaseKeys(const fs::path& folder)
{
    const fs::path privateKey = folder / kPrivateKeyFile;
    const fs::path publicKey = folder / kPublicKeyFile;
    const fs::path keysLine = folder / kKeysLineFile;
    // All three are checked before anything is written, so one existing key leaves the folder
    // untouched. symlink_status also counts a dangling link as present.
    for (const fs::path& file : {privateKey, publicKey, keysLine})
    {
        boost::system::error_code error;
        if (fs::symlink_status(file, error).type() != fs::file_not_found)
            throw std::runtime_error(file.string() + " exists (keys are never overwritten)");
    }
    fs::create_directories(folder);

    const KeyPointer key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("cannot generate an Ed25519 key");
    // The line is derived before any file is written, so a failure here leaves no partial key set
    // behind.
    const std::string line = RawPublicKeyLine(key.get());

    WriteNew(privateKey, 0600, [&key](FILE* out) {
        // No cipher and no passphrase are given, so the private key is stored unencrypted and
        // guarded only by mode 0600.
        return PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    WriteNew(publicKey, 0644, [&key](FILE* out) { return PEM_write_PUBKEY(out, key.get()) == 1; });
    WriteNew(keysLine, 0644, [&line](FILE* out) {
        return std::fprintf(out, "# Release keys the updater trusts: one base64 Ed25519 public key a line.\n%s\n",
                            line.c_str()) > 0;
    });
    return line;
}

ReleaseSigner::ReleaseSigner(const fs::path& privateKeyFile)
{
    FILE* in = std::fopen(privateKeyFile.c_str(), "r");
    if (in == nullptr)
        throw std::runtime_error("cannot read the signing key " + privateKeyFile.string() + ": " +
                                 std::strerror(errno));
    mKey = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    // Any other key type is rejected and the loaded key freed, so a constructed signer always
    // holds an Ed25519 key.
    if (mKey == nullptr || EVP_PKEY_get_id(mKey) != EVP_PKEY_ED25519)
    {
        EVP_PKEY_free(mKey);
        throw std::runtime_error(privateKeyFile.string() + " is not an Ed25519 private key in PEM");
    }
}

ReleaseSigner::~ReleaseSigner()
{
    EVP_PKEY_free(mKey);
}

std::string ReleaseSigner::Sign(const std::string& statement) const
{
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[Platform::ReleaseKey::kSignatureSize];
    std::size_t length = sizeof signature;
    // Ed25519 signs in one shot with no separate digest, hence the null digest type and
    // EVP_DigestSign over the whole statement.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, mKey) != 1 ||
        EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(statement.data()),
                       statement.size()) != 1)
        throw std::runtime_error("cannot sign the release");
    return Platform::EncodeBase64(std::string(reinterpret_cast<const char*>(signature), length));
}

std::string ReleaseSigner::PublicKeyLine() const
{
    return RawPublicKeyLine(mKey);
}
} // namespace Velmora::Publish
