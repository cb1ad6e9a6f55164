#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include "platform/system/FileDescriptor.h"
#include "platform/xpc/XpcObjects.h"

namespace Velmora::Platform::xpc
{
// What one entry of a decoded dictionary counts against a reader's limit: the bytes of
// its key and its value, and a fixed share for the objects that hold them.
constexpr std::uint64_t DecodedEntrySize(std::uint64_t keyBytes, std::uint64_t valueBytes)
{
    return keyBytes + valueBytes + 64;
}

// Reads the one shape of binary property list that the message transport carries: a
// dictionary whose keys are strings and whose values are strings, data or descriptor
// places (unsigned integers: the place of a descriptor in the list given). Every
// offset, count and length is checked against the input, text must be UTF-8 (or
// UTF-16) without NUL characters, and anything else is refused. (libplist writes
// these lists, but its getters assert on crafted input, so reading is done here.)
//
// One object may be referred to from many entries, and each entry gets its own copy,
// so a small list could stand for a huge dictionary: a list whose entries add up to
// more than maxDecodedSize (each counted by DecodedEntrySize) is refused before that
// much is made.
class BinaryPlistReader
{
public:
    // A descriptor value takes its descriptor out of *descriptors (none when null).
    BinaryPlistReader(const char* bytes, std::size_t count, std::uint64_t maxDecodedSize,
                      std::vector<Velmora::Platform::FileDescriptor>* descriptors = nullptr)
        : mBytes(reinterpret_cast<const unsigned char*>(bytes)),
          mCount(count),
          mMaxDecodedSize(maxDecodedSize),
          mDescriptors(descriptors)
    {
    }

    // The dictionary, or null when the input is anything else, or names a descriptor
    // that is not there or was taken already.
    std::shared_ptr<DictionaryObject> ReadDictionary();

private:
    struct Marker
    {
        unsigned kind = 0;         // high nibble of the marker byte
        std::uint64_t length = 0;  // element count
        std::uint64_t content = 0; // offset of the first content byte
    };

    bool ReadTrailer();
    bool ReadUnsigned(std::uint64_t offset, unsigned size, std::uint64_t* value) const;
    bool ObjectOffset(std::uint64_t object, std::uint64_t* offset) const;
    bool ReadMarker(std::uint64_t object, Marker* marker) const;
    bool ReadText(std::uint64_t object, std::string* text) const;
    object_t ReadValue(std::uint64_t object, std::size_t keyBytes, std::uint64_t* decoded) const;
    bool Charge(std::size_t keyBytes, std::uint64_t valueBytes, std::uint64_t* decoded) const;
    object_t TakeDescriptor(std::uint64_t object, std::size_t keyBytes, std::uint64_t* decoded) const;

    const unsigned char* mBytes;
    std::size_t mCount;
    std::uint64_t mMaxDecodedSize;
    std::vector<Velmora::Platform::FileDescriptor>* mDescriptors;
    unsigned mOffsetSize = 0;
    unsigned mReferenceSize = 0;
    std::uint64_t mObjects = 0;
    std::uint64_t mTopObject = 0;
    std::uint64_t mOffsetTable = 0;
};
} // namespace Velmora::Platform::xpc
