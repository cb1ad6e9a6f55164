// Hostile bytes on a message transport connection: frames are taken off the stream in
// pieces of varying size until the reader wants more or calls the stream malformed. The
// first piece comes with up to three descriptors, as a peer may send them beside it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/xpc/BinaryPlistReader.h"
#include "platform/xpc/XpcFrame.h"
#include "platform/xpc/XpcObjects.h"

namespace xpc = Velmora::Platform::xpc;

namespace
{
std::uint64_t ValueSize(const xpc::object_t& value)
{
    if (const auto* text = dynamic_cast<const xpc::StringObject*>(value.get()))
        return text->Text().size();
    if (const auto* data = dynamic_cast<const xpc::DataObject*>(value.get()))
        return data->Bytes().size();
    if (dynamic_cast<const xpc::FdObject*>(value.get()))
        return 0;
    __builtin_trap();
}

std::vector<Velmora::Platform::FileDescriptor> Duplicates(int descriptor, std::size_t count)
{
    std::vector<Velmora::Platform::FileDescriptor> duplicates;
    for (std::size_t i = 0; i < count; ++i)
        duplicates.emplace_back(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    return duplicates;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static const int kNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The first byte chooses how the stream is cut into reads, and how many descriptors
    // come with the first.
    const std::size_t piece = 1 + data[0] % 64;
    const std::size_t given = data[0] >> 6;
    xpc::FrameReader reader;
    for (std::size_t offset = 1; offset < size; offset += piece)
    {
        const std::size_t count = offset + piece <= size ? piece : size - offset;
        reader.Append(reinterpret_cast<const char*>(data + offset), count, Duplicates(kNull, offset == 1 ? given : 0));
        for (;;)
        {
            std::shared_ptr<xpc::DictionaryObject> message;
            const xpc::FrameReader::Result result = reader.Next(&message);
            if (result == xpc::FrameReader::Result::kMalformed)
                return 0;
            if (result == xpc::FrameReader::Result::kNeedMore)
                break;
            // A decoded message stays within the decoded limit, however its entries
            // shared their values in the frame.
            std::uint64_t decoded = 0;
            for (const auto& [key, value] : message->entries)
                decoded += xpc::DecodedEntrySize(key.size(), ValueSize(value));
            if (decoded > xpc::kMaxDecodedSize)
                __builtin_trap();
            // Encoded again (values no longer shared), it decodes again, with its
            // descriptors, when it fits a frame.
            std::vector<int> descriptors;
            const std::string frame = xpc::EncodeFrame(*message, message->kind, &descriptors);
            std::vector<Velmora::Platform::FileDescriptor> again;
            for (int descriptor : descriptors)
                again.emplace_back(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
            const std::size_t body = frame.size() - xpc::kFrameHeaderSize;
            if (body <= xpc::kMaxFrameSize &&
                !xpc::DecodeDictionary(frame.data() + xpc::kFrameHeaderSize, body, &again))
                __builtin_trap();
        }
    }
    return 0;
}
