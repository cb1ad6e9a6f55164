/*
 * Decodes a binary property list by first reading the 32-byte trailer at its end, which gives the
 * sizes of offsets and references, the object count, the top object and where the offset table
 * starts. Each object is found through ObjectOffset, which requires its offset to lie between the
 * header and the table. ReadMarker then splits the object's first byte into kind and length.
 * ReadDictionary walks the key references and then the value references, using ReadText for keys
 * and ReadValue for values. Charge adds each entry to a running total. TakeDescriptor moves
 * descriptors out of the shared list, so a place can be used only once.
 */
#include "platform/xpc/BinaryPlistReader.h"

#include <cstring>

namespace Velmora::Platform::xpc
{
namespace
{
constexpr char kHeader[] = "bplist00";
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;

// Marker kinds are compared with the high nibble of an object's first byte. Any other kind is
// refused.
constexpr unsigned kInteger = 0x1;
constexpr unsigned kData = 0x4;
constexpr unsigned kAsciiString = 0x5;
constexpr unsigned kUtf16String = 0x6;
constexpr unsigned kDictionary = 0xd;

// Encodes one code point; for example, U+00E9 becomes 0xc3 0xa9. Callers never pass surrogates.
void AppendUtf8(std::uint32_t code, std::string* text)
{
    if (code < 0x80)
        text->push_back(static_cast<char>(code));
    else if (code < 0x800)
    {
        text->push_back(static_cast<char>(0xc0 | (code >> 6)));
        text->push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
    else if (code < 0x10000)
    {
        text->push_back(static_cast<char>(0xe0 | (code >> 12)));
        text->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
        text->push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
    else
    {
        text->push_back(static_cast<char>(0xf0 | (code >> 18)));
        text->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
        text->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
        text->push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
}
} // namespace

bool BinaryPlistReader::ReadUnsigned(std::uint64_t offset, unsigned size, std::uint64_t* value) const
{
    // The bounds check uses subtraction so that offset + size cannot overflow. Bytes are read
    // big-endian: 01 02 with size 2 gives 0x0102.
    if (size == 0 || size > 8 || offset > mCount || mCount - offset < size)
        return false;
    *value = 0;
    for (unsigned i = 0; i < size; ++i)
        *value = (*value << 8) | mBytes[offset + i];
    return true;
}

bool BinaryPlistReader::ReadTrailer()
{
    // The smallest possible input is 40 bytes: the header plus the trailer.
    if (mCount < kHeaderSize + kTrailerSize || std::memcmp(mBytes, kHeader, kHeaderSize) != 0)
        return false;
    const std::uint64_t trailer = mCount - kTrailerSize;
    // Only trailer bytes 6 and later are read here.
    mOffsetSize = mBytes[trailer + 6];
    mReferenceSize = mBytes[trailer + 7];
    if (!ReadUnsigned(trailer + 8, 8, &mObjects) || !ReadUnsigned(trailer + 16, 8, &mTopObject) ||
        !ReadUnsigned(trailer + 24, 8, &mOffsetTable))
        return false;
    // A table that fits before the trailer bounds object * mOffsetSize in ObjectOffset, so that
    // product cannot overflow.
    if (mOffsetSize < 1 || mOffsetSize > 8 || mReferenceSize < 1 || mReferenceSize > 8 || mObjects == 0 ||
        mTopObject >= mObjects || mOffsetTable < kHeaderSize || mOffsetTable > trailer)
        return false;
    // The offset table lies between the objects and the trailer.
    return mObjects <= (trailer - mOffsetTable) / mOffsetSize;
}

bool BinaryPlistReader::ObjectOffset(std::uint64_t object, std::uint64_t* offset) const
{
    if (object >= mObjects)
        return false;
    // Requiring the object to start before the table keeps the marker byte that ReadMarker reads
    // inside the input.
    return ReadUnsigned(mOffsetTable + object * mOffsetSize, mOffsetSize, offset) && *offset >= kHeaderSize &&
           *offset < mOffsetTable;
}

bool BinaryPlistReader::ReadMarker(std::uint64_t object, Marker* marker) const
{
    std::uint64_t offset;
    if (!ObjectOffset(object, &offset))
        return false;
    const unsigned char byte = mBytes[offset];
    marker->kind = byte >> 4;
    marker->length = byte & 0x0f;
    marker->content = offset + 1;
    if (marker->length == 0x0f)
    {
        // The length follows as an integer object of 1, 2, 4 or 8 bytes.
        const unsigned char lengthMarker = marker->content < mOffsetTable ? mBytes[marker->content] : 0;
        // The low nibble of the length object is a power of two; for example, a marker byte of
        // 0x11 means a 2-byte length follows.
        const unsigned size = 1u << (lengthMarker & 0x0f);
        if ((lengthMarker >> 4) != kInteger || size > 8 || !ReadUnsigned(marker->content + 1, size, &marker->length))
            return false;
        marker->content += 1 + size;
    }
    // Keeping content at or below the table lets callers compute the room left as mOffsetTable -
    // content without wrapping.
    return marker->content <= mOffsetTable;
}

bool BinaryPlistReader::ReadText(std::uint64_t object, std::string* text) const
{
    Marker marker;
    if (!ReadMarker(object, &marker))
        return false;
    const std::uint64_t room = mOffsetTable - marker.content;
    const unsigned char* content = mBytes + marker.content;
    text->clear();
    if (marker.kind == kAsciiString)
    {
        // The ASCII length counts bytes; a NUL or any byte of 0x80 or above refuses the string.
        if (marker.length > room)
            return false;
        for (std::uint64_t i = 0; i < marker.length; ++i)
        {
            if (content[i] == 0 || content[i] >= 0x80)
                return false;
            text->push_back(static_cast<char>(content[i]));
        }
        return true;
    }
    // The UTF-16 length counts 2-byte big-endian units, so it may be at most half the room left.
    if (marker.kind != kUtf16String || marker.length > room / 2)
        return false;
    for (std::uint64_t i = 0; i < marker.length; ++i)
    {
        std::uint32_t code = (content[2 * i] << 8) | content[2 * i + 1];
        // A high surrogate must be followed by a low one; for example, d83d de00 gives 0x10000 +
        // (0x3d << 10) + 0x200 = 0x1F600.
        if (code >= 0xd800 && code <= 0xdbff)
        {
            if (++i >= marker.length)
                return false;
            const std::uint32_t low = (content[2 * i] << 8) | content[2 * i + 1];
            if (low < 0xdc00 || low > 0xdfff)
                return false;
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        else if (code == 0 || (code >= 0xdc00 && code <= 0xdfff))
        {
            // A NUL or a low surrogate without a high one before it refuses the string.
            return false;
        }
        AppendUtf8(code, text);
    }
    return true;
}

bool BinaryPlistReader::Charge(std::size_t keyBytes, std::uint64_t valueBytes, std::uint64_t* decoded) const
{
    const std::uint64_t entry = DecodedEntrySize(keyBytes, valueBytes);
    // Written as a subtraction so that decoded never passes the maximum. For example, with a limit
    // of 1000 and 950 used, a 3-byte key with a 10-byte value costs 77 and is refused.
    if (entry > mMaxDecodedSize - *decoded)
        return false;
    *decoded += entry;
    return true;
}

// The descriptor an integer object names; each is taken once.
object_t BinaryPlistReader::TakeDescriptor(std::uint64_t object, std::size_t keyBytes, std::uint64_t* decoded) const
{
    std::uint64_t offset;
    std::uint64_t place;
    if (!ObjectOffset(object, &offset))
        return nullptr;
    // The low nibble gives the integer's size as a power of two; at most 8 bytes are read.
    const unsigned sizeExponent = mBytes[offset] & 0x0f;
    if (sizeExponent > 3 || offset + 1 + (1u << sizeExponent) > mOffsetTable ||
        !ReadUnsigned(offset + 1, 1u << sizeExponent, &place))
        return nullptr;
    // The place must index a descriptor that is still valid. The entry is charged with the key's
    // bytes only.
    if (mDescriptors == nullptr || place >= mDescriptors->size() || !(*mDescriptors)[place].Valid() ||
        !Charge(keyBytes, 0, decoded))
        return nullptr;
    // Moving the descriptor out makes a later reference to the same place fail the Valid check.
    return std::make_shared<FdObject>(std::move((*mDescriptors)[place]));
}

// The value of an entry whose key has keyBytes, counted into *decoded before it is made.
object_t BinaryPlistReader::ReadValue(std::uint64_t object, std::size_t keyBytes, std::uint64_t* decoded) const
{
    Marker marker;
    if (!ReadMarker(object, &marker))
        return nullptr;
    // Integer values are only ever read as descriptor places.
    if (marker.kind == kInteger)
        return TakeDescriptor(object, keyBytes, decoded);
    if (marker.kind == kData)
    {
        // The data length is checked against the room left before any bytes are copied.
        if (marker.length > mOffsetTable - marker.content || !Charge(keyBytes, marker.length, decoded))
            return nullptr;
        return data_create(mBytes + marker.content, static_cast<std::size_t>(marker.length));
    }
    std::string text;
    // Kinds other than the two string kinds fail inside ReadText.
    return ReadText(object, &text) && Charge(keyBytes, text.size(), decoded) ? string_create(text) : nullptr;
}

std::shared_ptr<DictionaryObject> BinaryPlistReader::ReadDictionary()
{
    Marker top;
    // ReadTrailer has to run first, because it sets the fields that every other reader uses.
    if (!ReadTrailer() || !ReadMarker(mTopObject, &top) || top.kind != kDictionary)
        return nullptr;
    // Key references, then value references.
    if (top.length > (mOffsetTable - top.content) / (2 * mReferenceSize))
        return nullptr;
    auto dictionary = std::make_shared<DictionaryObject>();
    std::uint64_t decoded = 0;
    // With n entries, key i's reference is at content + i * size and value i's at content + (n +
    // i) * size; for n = 2 and size 1, the keys are at bytes 0 and 1 and the values at 2 and 3.
    for (std::uint64_t i = 0; i < top.length; ++i)
    {
        std::uint64_t keyObject;
        std::uint64_t valueObject;
        if (!ReadUnsigned(top.content + i * mReferenceSize, mReferenceSize, &keyObject) ||
            !ReadUnsigned(top.content + (top.length + i) * mReferenceSize, mReferenceSize, &valueObject))
            return nullptr;
        std::string key;
        // The value is read only when the key decodes as text, and the key's length is counted
        // with it.
        object_t value = ReadText(keyObject, &key) ? ReadValue(valueObject, key.size(), &decoded) : nullptr;
        // A missing value or a repeated key refuses the whole list.
        if (!value || dictionary->entries.count(key) != 0)
            return nullptr;
        dictionary->entries.emplace(std::move(key), std::move(value));
    }
    return dictionary;
}
} // namespace Velmora::Platform::xpc
