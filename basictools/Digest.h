#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace Velmora
{
// Incremental message digest of bytes fed in any number of pieces, computed by libcrypto
// (faster than POCO's engines: see bench/download). One object per digest; it may be moved
// between threads but is used by one at a time.
class Digest
{
public:
    enum class Algorithm
    {
        kMd5,
        kSha256,
    };

    // The algorithm's usual name: "MD5", "SHA-256".
    static const char* Name(Algorithm algorithm);

    explicit Digest(Algorithm algorithm);
    ~Digest();

    Digest(Digest&& other) noexcept;
    Digest& operator=(Digest&& other) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    Algorithm GetAlgorithm() const;
    void Update(const void* data, std::size_t size);
    // The digest of every byte fed since construction or the last Reset, as lowercase hex
    // digits without separators; the object starts over afterwards.
    std::string HexDigest();
    void Reset();

private:
    Algorithm mAlgorithm;
    evp_md_ctx_st* mContext;
};
} // namespace Velmora
