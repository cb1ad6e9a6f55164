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

Digest::Digest(Algorithm algorithm)
    : algorithm(algorithm),
      context(EVP_MD_CTX_new())
{
    if (context == nullptr)
        throw std::bad_alloc();
    Reset();
}

Digest::~Digest()
{
    EVP_MD_CTX_free(context);
}

Digest::Digest(Digest&& other) noexcept
    : algorithm(other.algorithm),
      context(std::exchange(other.context, nullptr))
{
}

Digest& Digest::operator=(Digest&& other) noexcept
{
    std::swap(algorithm, other.algorithm);
    std::swap(context, other.context);
    return *this;
}

Digest::Algorithm Digest::GetAlgorithm() const
{
    return algorithm;
}

void Digest::Update(const void* data, std::size_t size)
{
    if (EVP_DigestUpdate(context, data, size) != 1)
        throw std::runtime_error("digest update failed");
}

std::string Digest::HexDigest()
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context, value, &size) != 1)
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
    if (EVP_DigestInit_ex(context, MessageDigest(algorithm), nullptr) != 1)
        throw std::runtime_error("digest initialisation failed");
}
} // namespace Velmora
