#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "platform/xpc/Xpc.h"

// What the tests of the message transport's objects, frames and connections share:
// messages, hand-made frames and property lists, and pipes to hand over as descriptors.
namespace Velmora::PlatformTesting
{
namespace xpc = Platform::xpc;

inline xpc::object_t Request(const std::string& text)
{
    xpc::object_t source = xpc::string_create("test");
    xpc::object_t message = xpc::data_create(text.data(), text.size());
    return xpc::dictionary_create({"source", "message"}, {source, message});
}

inline std::string MessageText(const xpc::object_t& reply)
{
    std::size_t length = 0;
    const void* bytes = xpc::dictionary_get_data(reply, "message", &length);
    return bytes ? std::string(static_cast<const char*>(bytes), length) : std::string();
}

// A pipe whose write end a test hands over: once every copy of that end is closed,
// wherever it went, the read end reads the end of the stream.
class Pipe
{
public:
    Pipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0)
        {
            mRead = ends[0];
            mWrite = ends[1];
        }
    }
    ~Pipe()
    {
        CloseWriteEnd();
        if (mRead >= 0)
            ::close(mRead);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int WriteEnd() const { return mWrite; }
    void CloseWriteEnd()
    {
        if (mWrite >= 0)
            ::close(mWrite);
        mWrite = -1;
    }
    // After CloseWriteEnd: true once no copy of the write end is open anywhere.
    bool WriteEndGone() const
    {
        pollfd wait{mRead, POLLIN, 0};
        char byte;
        return ::poll(&wait, 1, 20000) == 1 && ::read(mRead, &byte, 1) == 0;
    }
    // True when bytes written through descriptor come out of this pipe.
    bool Carries(int descriptor) const
    {
        char byte = 0;
        pollfd wait{mRead, POLLIN, 0};
        return ::write(descriptor, "p", 1) == 1 && ::poll(&wait, 1, 20000) == 1 && ::read(mRead, &byte, 1) == 1 &&
               byte == 'p';
    }

private:
    int mRead = -1;
    int mWrite = -1;
};

inline std::string Frame(std::uint32_t length, unsigned char kind, const std::string& body)
{
    std::string frame;
    for (int shift : {24, 16, 8, 0})
        frame.push_back(static_cast<char>((length >> shift) & 0xff));
    frame.push_back(static_cast<char>(kind));
    return frame + body;
}

inline std::string BinaryPlist(plist_t node)
{
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    std::string body(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(node);
    return body;
}

inline void AppendNumber(std::string& out, std::uint64_t value, unsigned bytes)
{
    for (unsigned i = bytes; i-- > 0;)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A binary property list whose dictionary has keys entries, every one referring to the
// same data object of dataSize bytes: small to send, huge when each entry gets its copy.
inline std::string SharedValuePlist(std::size_t keys, std::size_t dataSize)
{
    const std::uint64_t objects = keys + 2; // the dictionary, the data, the keys
    const unsigned referenceSize = objects < 0x100 ? 1 : objects < 0x10000 ? 2 : 4;
    std::string body = "bplist00";
    std::vector<std::uint64_t> offsets;
    offsets.push_back(body.size());
    body.push_back(static_cast<char>(0xdf));
    body.push_back(0x12);
    AppendNumber(body, keys, 4);
    for (std::size_t i = 0; i < keys; ++i)
        AppendNumber(body, i + 2, referenceSize);
    for (std::size_t i = 0; i < keys; ++i)
        AppendNumber(body, 1, referenceSize);
    offsets.push_back(body.size());
    body.push_back(0x4f);
    body.push_back(0x12);
    AppendNumber(body, dataSize, 4);
    body.append(dataSize, 'x');
    for (std::size_t i = 0; i < keys; ++i)
    {
        char key[16];
        const int length = std::snprintf(key, sizeof(key), "k%05zx", i);
        offsets.push_back(body.size());
        body.push_back(static_cast<char>(0x50 | length));
        body.append(key, static_cast<std::size_t>(length));
    }
    const std::uint64_t offsetTable = body.size();
    const unsigned offsetSize = offsetTable < 0x10000 ? 2 : 4;
    for (std::uint64_t offset : offsets)
        AppendNumber(body, offset, offsetSize);
    body.append(6, '\0');
    body.push_back(static_cast<char>(offsetSize));
    body.push_back(static_cast<char>(referenceSize));
    AppendNumber(body, objects, 8);
    AppendNumber(body, 0, 8);
    AppendNumber(body, offsetTable, 8);
    return body;
}
} // namespace Velmora::PlatformTesting
