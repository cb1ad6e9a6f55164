/*
 * Tests the transport's objects and framing directly, without sockets. They cover how dictionaries
 * hold strings, data and descriptor values, and how FrameReader reassembles a frame fed one byte
 * at a time. They also check that the decoded-size limit counts a shared value once per entry, and
 * that descriptors given to Append go to the frame they arrived with. Frames are built by hand
 * with Frame, BinaryPlist and SharedValuePlist so malformed input can be made. Descriptor checks
 * use Pipe, whose read end sees end of stream only once every copy taken by the reader or an
 * object is closed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <plist/plist.h>

#include <gtest/gtest.h>

#include "platform/xpc/Xpc.h"
#include "platform/xpc/XpcFrame.h"
#include "tests/platform/xpc/XpcTestSupport.h"

using namespace Velmora::PlatformTesting;

namespace
{
TEST(XpcObjects, DictionariesHoldStringsAndData)
{
    const std::string bytes("a\0b", 3);
    xpc::object_t text = xpc::string_create("updater");
    xpc::object_t data = xpc::data_create(bytes.data(), bytes.size());
    xpc::object_t dictionary = xpc::dictionary_create({"source", "message", "nested"}, {text, data, Request("x")});

    EXPECT_EQ(xpc::TYPE_DICTIONARY, xpc::get_type(dictionary));
    EXPECT_EQ(xpc::TYPE_STRING, xpc::get_type(text));
    EXPECT_EQ(xpc::TYPE_DATA, xpc::get_type(data));
    EXPECT_EQ(xpc::TYPE_ERROR, xpc::get_type(xpc::ERROR_CONNECTION_INTERRUPTED));
    EXPECT_STREQ("updater", xpc::dictionary_get_string(dictionary, "source"));
    EXPECT_EQ(bytes, MessageText(dictionary));
    // Starts nonzero so the check shows a failed lookup resets length to 0.
    std::size_t length = 7;
    EXPECT_EQ(nullptr, xpc::dictionary_get_data(dictionary, "source", &length)); // a string, not data
    EXPECT_EQ(0u, length);
    EXPECT_EQ(nullptr, xpc::dictionary_get_string(dictionary, "nested")); // only values are kept
    EXPECT_EQ(nullptr, xpc::dictionary_get_string(dictionary, "missing"));
    EXPECT_EQ(nullptr, xpc::dictionary_create_reply(dictionary)); // nobody waits for it
}

TEST(XpcFrames, CarryUnicodeTextAndBinaryDataAcrossAnyCut)
{
    const std::string text = "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9d\x84\x9e"; // two-, three- and four-byte forms
    const std::string bytes("\x00\xff\x01bplist00", 11);
    auto message = std::static_pointer_cast<xpc::DictionaryObject>(xpc::dictionary_create(
        {"source", "message"}, {xpc::string_create(text), xpc::data_create(bytes.data(), bytes.size())}));
    const std::string frame = xpc::EncodeFrame(*message, xpc::MessageKind::kExpectsReply);

    xpc::FrameReader reader;
    std::shared_ptr<xpc::DictionaryObject> decoded;
    // One byte per Append: every proper prefix, including a whole header with part of the body,
    // must give kNeedMore.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i)
    {
        reader.Append(&frame[i], 1);
        ASSERT_EQ(xpc::FrameReader::Result::kNeedMore, reader.Next(&decoded));
    }
    reader.Append(&frame.back(), 1);
    // The last byte completes the frame. The kind and both values survive, the UTF-8 text byte for
    // byte.
    ASSERT_EQ(xpc::FrameReader::Result::kFrame, reader.Next(&decoded));
    EXPECT_EQ(xpc::MessageKind::kExpectsReply, decoded->kind);
    EXPECT_STREQ(text.c_str(), xpc::dictionary_get_string(decoded, "source"));
    EXPECT_EQ(bytes, MessageText(decoded));
    // Nothing stays buffered, so a further Next asks for more rather than repeating the frame.
    EXPECT_EQ(xpc::FrameReader::Result::kNeedMore, reader.Next(&decoded));
}

TEST(XpcFrames, EachEntryCountsItsOwnCopyOfASharedValueAgainstTheDecodedLimit)
{
    // At 102,400 bytes per copy, 20 entries expand to 2,048,000 bytes and 21 to 2,150,400, so the
    // limit lies between those, give or take what keys and structure add.
    const std::size_t dataSize = 100 * 1024;
    const struct
    {
        std::size_t keys;
        bool decodes;
    } cases[] = {
        {1, true},
        {20, true},  // 20 copies stay below the limit
        {21, false}, // 21 copies do not
        {40000, false},
    };
    for (const auto& c : cases)
    {
        const std::string body = SharedValuePlist(c.keys, dataSize);
        // Every body fits a frame, so only the decoded size decides.
        ASSERT_LE(body.size(), Velmora::Platform::xpc::kMaxFrameSize);
        const std::shared_ptr<xpc::DictionaryObject> decoded = xpc::DecodeDictionary(body.data(), body.size());
        EXPECT_EQ(c.decodes, decoded != nullptr) << c.keys << " keys";
        std::size_t length = 0;
        // SharedValuePlist names keys k plus five hex digits, so the first is k00000. A decoded
        // entry holds the full shared value.
        if (decoded && xpc::dictionary_get_data(decoded, "k00000", &length))
        {
            EXPECT_EQ(dataSize, length);
        }
    }
}

TEST(XpcObjects, ADescriptorValueHoldsItsOwnCopyUntilTheLastHolderGoes)
{
    Pipe pipe;
    // fd_create keeps its own copy, so closing the pipe's write end next leaves the value usable.
    xpc::object_t value = xpc::fd_create(pipe.WriteEnd());
    ASSERT_TRUE(value);
    EXPECT_EQ(xpc::TYPE_FD, xpc::get_type(value));
    pipe.CloseWriteEnd();
    xpc::object_t dictionary = xpc::dictionary_create({"file", "text"}, {value, xpc::string_create("x")});
    // With the test's reference released, the dictionary alone keeps the value alive.
    xpc::release(value);

    // Each call gives a new close-on-exec descriptor that the caller must close, writing into the
    // same pipe.
    const int copy = xpc::dictionary_dup_fd(dictionary, "file");
    ASSERT_GE(copy, 0);
    EXPECT_EQ(FD_CLOEXEC, ::fcntl(copy, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(pipe.Carries(copy));
    ::close(copy);
    // Entries that are not descriptors, missing entries and an invalid descriptor all yield no
    // descriptor.
    EXPECT_EQ(-1, xpc::dictionary_dup_fd(dictionary, "text"));
    EXPECT_EQ(-1, xpc::dictionary_dup_fd(dictionary, "missing"));
    EXPECT_EQ(nullptr, xpc::fd_create(-1));
    // The dictionary is the last holder, so releasing it closes the final copy.
    xpc::release(dictionary);
    EXPECT_TRUE(pipe.WriteEndGone());
}

// A frame whose entries name the given places, each a descriptor value.
std::string FrameNaming(const std::vector<std::uint64_t>& places)
{
    // Entries file0, file1 and so on hold integer places, which the reader resolves against the
    // descriptors that came with the frame.
    plist_t dictionary = plist_new_dict();
    plist_dict_set_item(dictionary, "source", plist_new_string("test"));
    for (std::size_t i = 0; i < places.size(); ++i)
        plist_dict_set_item(dictionary, ("file" + std::to_string(i)).c_str(), plist_new_uint(places[i]));
    const std::string body = BinaryPlist(dictionary);
    return Frame(static_cast<std::uint32_t>(body.size()), 1, body);
}

// The reader owns and closes these duplicates, while the test keeps its originals to close last
// and watch for end of stream.
std::vector<Velmora::Platform::FileDescriptor> Duplicates(const std::vector<std::unique_ptr<Pipe>>& pipes)
{
    std::vector<Velmora::Platform::FileDescriptor> duplicates;
    for (const auto& pipe : pipes)
        duplicates.emplace_back(::fcntl(pipe->WriteEnd(), F_DUPFD_CLOEXEC, 0));
    return duplicates;
}

TEST(XpcFrames, AFrameTakesOnlyTheDescriptorsThatCameWithItAndClosesTheRest)
{
    using Result = xpc::FrameReader::Result;
    // In {1, 0}, file0 names the second pipe: places index descriptors in the order sent, not the
    // entry order.
    const struct
    {
        const char* what;
        std::vector<std::uint64_t> places;
        std::size_t sent;
        Result result;
    } cases[] = {
        {"one named, one sent", {0}, 1, Result::kFrame},
        {"two named, two sent", {1, 0}, 2, Result::kFrame},
        {"none named, two sent", {}, 2, Result::kFrame},
        {"one named, none sent", {0}, 0, Result::kMalformed},
        {"a place beyond those sent", {1}, 1, Result::kMalformed},
        {"one place named twice", {0, 0}, 1, Result::kMalformed},
    };
    for (const auto& c : cases)
    {
        std::vector<std::unique_ptr<Pipe>> pipes;
        for (std::size_t i = 0; i < c.sent; ++i)
            pipes.push_back(std::make_unique<Pipe>());
        const std::string frame = FrameNaming(c.places);
        {
            xpc::FrameReader reader;
            ASSERT_TRUE(reader.Append(frame.data(), frame.size(), Duplicates(pipes))) << c.what;
            std::shared_ptr<xpc::DictionaryObject> message;
            ASSERT_EQ(c.result, reader.Next(&message)) << c.what;
            // Only for frames that decoded: entry i must write into the pipe at places[i].
            for (std::size_t i = 0; c.result == Result::kFrame && i < c.places.size(); ++i)
            {
                const int received = xpc::dictionary_dup_fd(message, "file" + std::to_string(i));
                EXPECT_TRUE(pipes.at(c.places[i])->Carries(received)) << c.what << ", entry " << i;
                ::close(received);
            }
        }
        // Nothing the reader took stays open once the message is gone.
        for (std::size_t i = 0; i < pipes.size(); ++i)
        {
            pipes[i]->CloseWriteEnd();
            EXPECT_TRUE(pipes[i]->WriteEndGone()) << c.what << ", descriptor " << i << " still open";
        }
    }
}

// A read may end one frame and begin the next, and the descriptors that came with that
// read belong to the frame they were sent with: the second.
TEST(XpcFrames, DescriptorsOfTheNextFrameAreNotTakenByTheOneThatEndsInTheSameRead)
{
    Pipe pipe;
    const std::string first = FrameNaming({});
    const std::string second = FrameNaming({0});
    // The first frame names no descriptor. together adds 3 bytes of the second frame, fewer than
    // its 5-byte header, and the one descriptor comes in that same Append.
    const std::string together = first + second.substr(0, 3);
    std::vector<Velmora::Platform::FileDescriptor> sent;
    sent.emplace_back(::fcntl(pipe.WriteEnd(), F_DUPFD_CLOEXEC, 0));
    xpc::FrameReader reader;
    ASSERT_TRUE(reader.Append(together.data(), together.size(), std::move(sent)));
    std::shared_ptr<xpc::DictionaryObject> message;
    ASSERT_EQ(xpc::FrameReader::Result::kFrame, reader.Next(&message));
    // The first frame must leave the descriptor queued, and the partial header needs more bytes.
    ASSERT_EQ(xpc::FrameReader::Result::kNeedMore, reader.Next(&message));
    // The rest arrives without descriptors, yet file0 still resolves to the queued one.
    reader.Append(second.data() + 3, second.size() - 3);
    ASSERT_EQ(xpc::FrameReader::Result::kFrame, reader.Next(&message));
    const int received = xpc::dictionary_dup_fd(message, "file0");
    EXPECT_TRUE(pipe.Carries(received));
    ::close(received);
}

TEST(XpcFrames, MoreDescriptorsThanOneFrameMayCarryMakeTheStreamMalformed)
{
    std::vector<std::unique_ptr<Pipe>> pipes;
    for (std::size_t i = 0; i <= xpc::kMaxFrameDescriptors; ++i)
        pipes.push_back(std::make_unique<Pipe>());
    const std::string frame = FrameNaming({0});
    xpc::FrameReader reader;
    // kMaxFrameDescriptors + 1 descriptors arrive with only 2 bytes, so Append refuses them before
    // any frame is complete.
    EXPECT_FALSE(reader.Append(frame.data(), 2, Duplicates(pipes)));
}

} // namespace
