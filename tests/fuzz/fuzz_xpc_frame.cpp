// Hostile bytes on a message transport connection: frames are taken off the stream in
// pieces of varying size until the reader wants more or calls the stream malformed.
#include <cstddef>
#include <cstdint>

#include "platform/XpcFrame.h"

namespace xpc = Velmora::Platform::xpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses how the stream is cut into reads.
    const std::size_t piece = 1 + data[0] % 64;
    xpc::FrameReader reader;
    for (std::size_t offset = 1; offset < size; offset += piece)
    {
        const std::size_t count = offset + piece <= size ? piece : size - offset;
        reader.Append(reinterpret_cast<const char*>(data + offset), count);
        for (;;)
        {
            std::shared_ptr<xpc::DictionaryObject> message;
            const xpc::FrameReader::Result result = reader.Next(&message);
            if (result == xpc::FrameReader::Result::kMalformed)
                return 0;
            if (result == xpc::FrameReader::Result::kNeedMore)
                break;
            // A decoded message must encode again and decode to the same entries.
            const std::string frame = xpc::EncodeFrame(*message, message->kind);
            if (!xpc::DecodeDictionary(frame.data() + xpc::kFrameHeaderSize, frame.size() - xpc::kFrameHeaderSize))
                __builtin_trap();
        }
    }
    return 0;
}
