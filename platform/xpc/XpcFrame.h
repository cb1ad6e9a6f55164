#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/xpc/XpcObjects.h"

// Frames of the message transport: a 4-byte big-endian length N, the kind byte, then N
// bytes of binary property list holding one dictionary of string and data values.
namespace Velmora::Platform::xpc
{
constexpr std::size_t kFrameHeaderSize = 5;

// The most a frame's dictionary may hold once decoded, its entries counted by
// DecodedEntrySize (BinaryPlistReader.h). A frame made by EncodeFrame decodes to about
// its own size; only entries sharing one object can make it much larger.
constexpr std::uint64_t kMaxDecodedSize = 2 * std::uint64_t(kMaxFrameSize);

// The frame of a dictionary, sent as the given kind.
std::string EncodeFrame(const DictionaryObject& dictionary, MessageKind kind);

// Takes frames off the front of a byte stream as they complete.
class FrameReader
{
public:
    enum class Result
    {
        kNeedMore,  // no complete frame yet
        kFrame,     // *message holds the next dictionary
        kMalformed, // oversized (as sent or decoded), unknown kind, or not a dictionary of strings and data
    };

    void Append(const char* bytes, std::size_t count) { mBuffer.append(bytes, count); }
    Result Next(std::shared_ptr<DictionaryObject>* message);

private:
    std::string mBuffer;
};

// The dictionary in a binary property list, or null when it is anything else or
// decodes to more than kMaxDecodedSize.
std::shared_ptr<DictionaryObject> DecodeDictionary(const char* bytes, std::size_t count);
} // namespace Velmora::Platform::xpc
