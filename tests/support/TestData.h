#pragma once

#include <string>

#include <Poco/MD5Engine.h>
#include <Poco/SHA2Engine.h>

namespace Velmora::Testing
{
// Bytes that differ from chunk to chunk, so that a misplaced chunk changes the digest.
inline std::string Pattern(std::size_t size)
{
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>(i * 7 % 251);
    return content;
}

// MD5 computed in one piece, independently of the chunked reading under test.
inline std::string Md5Of(const std::string& content)
{
    Poco::MD5Engine engine;
    engine.update(content);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// SHA-256 computed in one piece, as Md5Of.
inline std::string Sha256Of(const std::string& content)
{
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(content);
    return Poco::DigestEngine::digestToHex(engine.digest());
}
} // namespace Velmora::Testing
