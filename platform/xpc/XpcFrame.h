#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/FileDescriptor.h"
#include "platform/xpc/XpcObjects.h"

// Frames of the message transport: a 4-byte big-endian length N, the kind byte, then N
// bytes of binary property list holding one dictionary of string, data and descriptor
// values. A descriptor value is an integer in the list: its place among the
// descriptors that travel beside the frame.
namespace Velmora::Platform::xpc
{
constexpr std::size_t kFrameHeaderSize = 5;

// The most a frame's dictionary may hold once decoded, its entries counted by
// DecodedEntrySize (BinaryPlistReader.h). A frame made by EncodeFrame decodes to about
// its own size; only entries sharing one object can make it much larger.
constexpr std::uint64_t kMaxDecodedSize = 2 * std::uint64_t(kMaxFrameSize);

// The frame of a dictionary, sent as the given kind. The descriptors its entries hold,
// in the order the frame names them, are added to *descriptors when it is given; they
// stay the dictionary's.
std::string EncodeFrame(const DictionaryObject& dictionary, MessageKind kind, std::vector<int>* descriptors = nullptr);

// Takes frames off the front of a byte stream as they complete.
class FrameReader
{
public:
    enum class Result
    {
        kNeedMore,  // no complete frame yet
        kFrame,     // *message holds the next dictionary
        kMalformed, // oversized (as sent or decoded), unknown kind, not a dictionary of strings, data and
                    // descriptors, or naming a descriptor that did not come with it
    };

    // The next bytes of the stream, and the descriptors that arrived with them (the
    // kernel hands them over with the read that holds the first byte they were sent
    // with). A descriptor belongs to the frame that holds the last of those bytes.
    // False when more descriptors wait than one frame may carry: the stream is malformed.
    bool Append(const char* bytes, std::size_t count, std::vector<Velmora::Platform::FileDescriptor> descriptors = {});
    Result Next(std::shared_ptr<DictionaryObject>* message);

private:
    struct Arrived
    {
        std::uint64_t position; // in the stream
        Velmora::Platform::FileDescriptor descriptor;
    };

    std::string mBuffer;
    std::uint64_t mBufferStart = 0; // position of mBuffer's first byte in the stream
    std::vector<Arrived> mDescriptors;
};

// The dictionary in a binary property list, or null when it is anything else or
// decodes to more than kMaxDecodedSize. A descriptor value takes the descriptor at its
// place in *descriptors (none when descriptors is null); a place out of range or named
// twice refuses the list. What is left in *descriptors stays the caller's.
std::shared_ptr<DictionaryObject>
DecodeDictionary(const char* bytes, std::size_t count,
                 std::vector<Velmora::Platform::FileDescriptor>* descriptors = nullptr);
} // namespace Velmora::Platform::xpc
