#include "updatemanager/src/resources/Check.h"

#include <fstream>
#include <memory>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <Poco/DigestStream.h>
#include <Poco/MD5Engine.h>
#include <openssl/evp.h>

namespace Velmora::UpdateManager
{
namespace
{
constexpr std::streamsize kChunkSize = 8192;
}

std::uint64_t Check::ComputeSize(boost::filesystem::path path)
{
    boost::system::error_code error;
    if (!boost::filesystem::exists(path, error) || error)
        return 0;
    const std::uintmax_t size = boost::filesystem::file_size(path, error);
    return error ? 0 : size;
}

std::string Check::ComputeChecksum(boost::filesystem::path path)
{
    boost::system::error_code error;
    if (!boost::filesystem::exists(path, error) || error)
        return {};

    boost::filesystem::ifstream input(path, std::ios::in | std::ios::binary);
    Poco::MD5Engine engine;
    Poco::DigestOutputStream digest(engine);
    const std::unique_ptr<char[]> buffer(new char[kChunkSize]);
    while (input)
    {
        input.read(buffer.get(), kChunkSize);
        const std::streamsize count = input.gcount();
        if (count <= 0)
            break;
        digest.write(buffer.get(), count);
        if (!digest)
            break;
    }
    digest.flush();
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string Check::ComputeSha256(boost::filesystem::path path)
{
    boost::system::error_code error;
    if (!boost::filesystem::exists(path, error) || error)
        return {};

    boost::filesystem::ifstream input(path, std::ios::in | std::ios::binary);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!input || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return {};
    const std::unique_ptr<char[]> buffer(new char[kChunkSize]);
    while (input)
    {
        input.read(buffer.get(), kChunkSize);
        const std::streamsize count = input.gcount();
        if (count > 0 && EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(count)) != 1)
            return {};
    }
    if (input.bad())
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return {};
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i)
    {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0f];
    }
    return text;
}
} // namespace Velmora::UpdateManager
