#include "basictools/Digest.h"

#include <stdexcept>
#include <utility>

#include <openssl/evp.h>

namespace Velmora
{
namespace
{
const EVP_MD* MessageDigest(Digest::Algorithm algorithm)
{
    return algorithm == Digest::Algorithm::kMd5 ? EVP_md5() : EVP_sha256();
}
} // namespace

const char* Digest::Name(Algorithm algorithm)
{
    return algorithm == Algorithm::kMd5 ? "MD5" : "SHA-256";
}

Digest::Digest(Algorithm algorithm) : mAlgorithm(algorithm), mContext(EVP_MD_CTX_new())
{
    if (mContext == nullptr)
        throw std::bad_alloc();
    Reset();
}

Digest::~Digest()
{
    EVP_MD_CTX_free(mContext);
}

Digest::Digest(Digest&& other) noexcept : mAlgorithm(other.mAlgorithm), mContext(std::exchange(other.mContext, nullptr))
{
}

Digest& Digest::operator=(Digest&& other) noexcept
{
    std::swap(mAlgorithm, other.mAlgorithm);
    std::swap(mContext, other.mContext);
    return *this;
}

Digest::Algorithm Digest::GetAlgorithm() const
{
    return mAlgorithm;
}

void Digest::Update(const void* data, std::size_t size)
{
    if (EVP_DigestUpdate(mContext, data, size) != 1)
        throw std::runtime_error("digest update failed");
}

std::string Digest::HexDigest()
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(mContext, value, &size) != 1)
        throw std::runtime_error("digest final failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i)
    {
        text += kHex[value[i] >> 4];
        text += kHex[value[i] & 0x0f];
    }
    Reset();
    return text;
}

void Digest::Reset()
{
    if (EVP_DigestInit_ex(mContext, MessageDigest(mAlgorithm), nullptr) != 1)
        throw std::runtime_error("digest initialisation failed");
}
} // namespace Velmora
