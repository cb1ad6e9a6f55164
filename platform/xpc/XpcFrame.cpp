/*
 * Turns a dictionary into a frame and takes frames back off a byte stream. EncodeFrame builds a
 * libplist dictionary, writes each descriptor entry as its place number while collecting the
 * descriptor itself in the same order, and puts the length and kind header in front of the binary
 * list. FrameReader::Append buffers bytes and tags each arriving descriptor with a stream
 * position. Next cuts off one complete frame, hands it the descriptors positioned inside it, and
 * decodes it through DecodeDictionary, which bounds both the raw and the decoded size.
 */
#include "platform/xpc/XpcFrame.h"

#include <plist/plist.h>

#include "platform/xpc/BinaryPlistReader.h"

namespace Velmora::Platform::xpc
{
namespace
{
// Owns a libplist node.
struct PlistNode
{
    plist_t node = nullptr;
    ~PlistNode()
    {
        if (node)
            plist_free(node);
    }
};
} // namespace

std::string EncodeFrame(const DictionaryObject& dictionary, MessageKind kind, std::vector<int>* descriptors)
{
    PlistNode root;
    root.node = plist_new_dict();
    // Counts descriptor entries only: with entries a (string), b (descriptor), c (descriptor), b
    // is written as 0 and c as 1, matching their order in *descriptors.
    std::uint64_t place = 0;
    for (const auto& [key, value] : dictionary.entries)
    {
        // An entry that is neither descriptor, string nor data falls through every branch and is
        // left out of the frame.
        if (const auto* held = dynamic_cast<const FdObject*>(value.get()))
        {
            plist_dict_set_item(root.node, key.c_str(), plist_new_uint(place++));
            if (descriptors)
                descriptors->push_back(held->Descriptor());
        }
        else if (const auto* text = dynamic_cast<const StringObject*>(value.get()))
            plist_dict_set_item(root.node, key.c_str(), plist_new_string(text->Text().c_str()));
        else if (const auto* data = dynamic_cast<const DataObject*>(value.get()))
            plist_dict_set_item(root.node, key.c_str(), plist_new_data(data->Bytes().data(), data->Bytes().size()));
    }
    char* body = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.node, &body, &length);
    std::string frame;
    frame.reserve(kFrameHeaderSize + length);
    // Big-endian length: a body of 300 bytes gives the header bytes 0, 0, 1, 44, then the kind
    // byte.
    frame.push_back(static_cast<char>((length >> 24) & 0xff));
    frame.push_back(static_cast<char>((length >> 16) & 0xff));
    frame.push_back(static_cast<char>((length >> 8) & 0xff));
    frame.push_back(static_cast<char>(length & 0xff));
    frame.push_back(static_cast<char>(kind));
    // Without a body from plist_to_bin, the frame is the header alone.
    if (body)
    {
        frame.append(body, length);
        plist_to_bin_free(body);
    }
    return frame;
}

std::shared_ptr<DictionaryObject> DecodeDictionary(const char* bytes, std::size_t count,
                                                   std::vector<Velmora::Platform::FileDescriptor>* descriptors)
{
    // A zero-length body is refused, so a frame whose header gives length 0 comes out of Next as
    // malformed.
    if (count == 0 || count > kMaxFrameSize)
        return nullptr;
    return BinaryPlistReader(bytes, count, kMaxDecodedSize, descriptors).ReadDictionary();
}

bool FrameReader::Append(const char* bytes, std::size_t count,
                         std::vector<Velmora::Platform::FileDescriptor> descriptors)
{
    mBuffer.append(bytes, count);
    // Position of the buffer's last byte: with mBufferStart 100, 5 bytes already held and 10
    // appended, last is 114.
    const std::uint64_t last = mBufferStart + mBuffer.size() - (mBuffer.empty() ? 0 : 1);
    for (Velmora::Platform::FileDescriptor& descriptor : descriptors)
        mDescriptors.push_back({last, std::move(descriptor)});
    // The count includes descriptors still waiting for later frames, not only the current one.
    return mDescriptors.size() <= kMaxFrameDescriptors;
}

FrameReader::Result FrameReader::Next(std::shared_ptr<DictionaryObject>* message)
{
    if (mBuffer.size() < kFrameHeaderSize)
        return Result::kNeedMore;
    const auto byte = [this](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(mBuffer[i])); };
    const uint32_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    const uint32_t kind = byte(4);
    // Checked from the header alone, so an oversized length is refused before its bytes arrive.
    if (length > kMaxFrameSize || kind > static_cast<uint32_t>(MessageKind::kReply))
        return Result::kMalformed;
    if (mBuffer.size() < kFrameHeaderSize + length)
        return Result::kNeedMore;

    // The descriptors that arrived with this frame's bytes; those no entry takes close here.
    const std::uint64_t end = mBufferStart + kFrameHeaderSize + length;
    std::vector<Velmora::Platform::FileDescriptor> descriptors;
    auto arrived = mDescriptors.begin();
    // Positions never decrease along mDescriptors, so the descriptors of this frame are a prefix
    // of it.
    for (; arrived != mDescriptors.end() && arrived->position < end; ++arrived)
        descriptors.push_back(std::move(arrived->descriptor));
    mDescriptors.erase(mDescriptors.begin(), arrived);

    std::shared_ptr<DictionaryObject> decoded =
        DecodeDictionary(mBuffer.data() + kFrameHeaderSize, length, &descriptors);
    // The frame's bytes go even when decoding fails, so mBufferStart stays in step with the
    // stream.
    mBuffer.erase(0, kFrameHeaderSize + length);
    mBufferStart = end;
    if (!decoded)
        return Result::kMalformed;
    decoded->kind = static_cast<MessageKind>(kind);
    *message = std::move(decoded);
    return Result::kFrame;
}
} // namespace Velmora::Platform::xpc
