#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

struct evp_pkey_st;

namespace Velmora::Publish
{
// The files that `publish keygen` writes into its folder.
inline constexpr const char* kPrivateKeyFile = "release-signing-key.pem";
inline constexpr const char* kPublicKeyFile = "release-signing-key.pub.pem";
inline constexpr const char* kKeysLineFile = "release-keys";

// Makes a new Ed25519 key pair in folder: the private key (PEM, mode 0600), the public key
// (PEM) and a release-keys file holding the public key's base64 line, ready to be installed
// beside the updater. Never replaces a file: throws std::runtime_error when one exists or
// cannot be written. Returns the public key's base64 line.
std::string GenerateReleaseKeys(const boost::filesystem::path& folder);

// Signs release statements with a maker's private key.
class ReleaseSigner
{
public:
    // Reads an Ed25519 private key in PEM; throws std::runtime_error when the file cannot
    // be read or holds another kind of key.
    explicit ReleaseSigner(const boost::filesystem::path& privateKeyFile);
    ~ReleaseSigner();
    ReleaseSigner(const ReleaseSigner&) = delete;
    ReleaseSigner& operator=(const ReleaseSigner&) = delete;

    // The base64 of the Ed25519 signature of statement.
    std::string Sign(const std::string& statement) const;
    // The base64 line of the matching public key.
    std::string PublicKeyLine() const;

private:
    ::evp_pkey_st* mKey = nullptr;
};
} // namespace Velmora::Publish
