#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"
#include "tests/support/TestData.h"
#include "updatemanager/src/resources/StreamingHasher.h"

namespace fs = boost::filesystem;
using Velmora::Digest;
using Velmora::Testing::Md5Of;
using Velmora::Testing::Pattern;
using Velmora::Testing::Sha256Of;
using Velmora::Testing::TempFolder;
using Velmora::UpdateManager::ComputedDigest;
using Velmora::UpdateManager::StreamingHasher;

namespace
{
const std::vector<Digest::Algorithm> kMd5AndSha256 = {Digest::Algorithm::kMd5, Digest::Algorithm::kSha256};

// Bytes this process has read so far, by any of its threads, from files and sockets.
std::int64_t BytesReadByThisProcess()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    ADD_FAILURE() << "/proc/self/io has no rchar";
    return 0;
}

std::vector<ComputedDigest> DigestsOf(const std::string& content)
{
    return {{Digest::Algorithm::kMd5, Md5Of(content)}, {Digest::Algorithm::kSha256, Sha256Of(content)}};
}

// More bytes than all the buffers together hold, so that the producer has to wait for the hashing thread.
const std::string kContent = Pattern(StreamingHasher::kBufferCount * StreamingHasher::kBufferSize * 2 + 4321);
} // namespace

TEST(StreamingHasher, EveryDigestIsFedFromTheSameBytes)
{
    StreamingHasher hasher(kMd5AndSha256, {});
    // Small pieces, then one larger than all the buffers together.
    std::size_t at = 0;
    for (; at < 100000; at += 1000)
        hasher.Add(kContent.data() + at, 1000);
    hasher.Add(kContent.data() + at, kContent.size() - at);
    EXPECT_EQ(hasher.Finish(), DigestsOf(kContent));
}

// Bytes put in the room the hasher lends, the rest of the buffer being filled, are taken
// where they are, in as many pieces as they come; bytes from elsewhere may follow them.
TEST(StreamingHasher, BytesPutInTheRoomLentAreHashedWhereTheyAre)
{
    StreamingHasher hasher(kMd5AndSha256, {});
    std::size_t at = 0;
    const auto putInRoom = [&](std::size_t size, std::size_t piece) {
        const StreamingHasher::Room room = hasher.Lend();
        ASSERT_GE(room.size, size);
        std::copy_n(kContent.data() + at, size, room.data);
        for (std::size_t done = 0; done < size; done += piece)
            hasher.Add(room.data + done, std::min(piece, size - done));
        at += size;
        if (size < room.size)
            EXPECT_EQ(room.data + size, hasher.Lend().data); // the rest of the same room
    };
    const auto addFromElsewhere = [&](std::size_t size) {
        hasher.Add(kContent.data() + at, size);
        at += size;
    };
    putInRoom(1000, 1000);
    putInRoom(50000, 7000); // as a write to the file that lands in pieces
    addFromElsewhere(3000);
    putInRoom(hasher.Lend().size, 1 << 20); // fills the buffer
    // More whole buffers than the hasher has: the room waits for a buffer to come back.
    for (std::size_t i = 0; i < StreamingHasher::kBufferCount * 2 - 2; ++i)
        putInRoom(StreamingHasher::kBufferSize, StreamingHasher::kBufferSize / 4);
    putInRoom(12345, 12345);
    addFromElsewhere(kContent.size() - at);
    EXPECT_EQ(hasher.Finish(), DigestsOf(kContent));
}

// So that a signed download (MD5 and SHA-256) costs the time of the slower digest, not of both.
TEST(StreamingHasher, EachDigestIsHashedOnAThreadOfItsOwn)
{
    const auto threadNames = [] {
        std::vector<std::string> names;
        for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task"))
        {
            std::ifstream comm((task.path() / "comm").string());
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        return names;
    };
    const std::pair<std::vector<Digest::Algorithm>, std::vector<std::string>> cases[] = {
        {kMd5AndSha256, {"hash MD5", "hash SHA-256"}},
        {{Digest::Algorithm::kMd5}, {"hash MD5"}},
    };
    for (const auto& [algorithms, expected] : cases)
    {
        StreamingHasher hasher(algorithms, {});
        std::vector<std::string> hashing;
        for (const std::string& name : threadNames())
            if (name.rfind("hash ", 0) == 0)
                hashing.push_back(name);
        std::sort(hashing.begin(), hashing.end());
        EXPECT_EQ(expected, hashing);
        hasher.Add(kContent.data(), kContent.size());
        EXPECT_EQ(algorithms.size(), hasher.Finish().size());
    }
}

TEST(StreamingHasher, NothingAddedGivesTheDigestsOfNoBytes)
{
    StreamingHasher hasher(kMd5AndSha256, {});
    EXPECT_EQ(hasher.Finish(), DigestsOf(""));
}

// Also when the bytes after it are put in the rooms lent, which the hasher lends none of
// while it reads the file.
TEST(StreamingHasher, TheFilePrefixComesFirst)
{
    TempFolder folder;
    const std::size_t prefix = StreamingHasher::kBufferSize * 3 + 17;
    struct Case
    {
        std::size_t piece;
        bool inRoomLent;
    };
    const Case cases[] = {
        {1000, false},
        {StreamingHasher::kBufferSize * 5, false},
        {1000, true},
        {StreamingHasher::kBufferSize / 3, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.piece << (c.inRoomLent ? " in the room lent" : ""));
        const fs::path file = folder.Write("partial", kContent.substr(0, prefix));
        StreamingHasher hasher(kMd5AndSha256, {file, static_cast<std::int64_t>(prefix)});
        // As a download does: each piece is appended to the file, then added. Whether the
        // hasher takes it from the file or from its buffers depends on how far it has read.
        std::ofstream appending(file.string(), std::ios::binary | std::ios::app);
        for (std::size_t at = prefix; at < kContent.size();)
        {
            std::size_t size = std::min(c.piece, kContent.size() - at);
            const char* bytes = kContent.data() + at;
            if (c.inRoomLent)
            {
                const StreamingHasher::Room room = hasher.Lend();
                if (room.size > 0)
                {
                    size = std::min(size, room.size);
                    bytes = std::copy_n(bytes, size, room.data) - size;
                }
            }
            appending.write(bytes, static_cast<std::streamsize>(size));
            appending.flush();
            hasher.Add(bytes, size);
            at += size;
        }
        EXPECT_EQ(hasher.Finish(), DigestsOf(kContent));
    }
}

TEST(StreamingHasher, OnlyThePrefixOfTheFileCounts)
{
    TempFolder folder;
    const fs::path file = folder.Write("longer", kContent + "not hashed");
    StreamingHasher hasher(kMd5AndSha256, {file, static_cast<std::int64_t>(kContent.size())});
    EXPECT_EQ(hasher.Finish(), DigestsOf(kContent));
}

TEST(StreamingHasher, APrefixThatCannotBeReadInFullGivesNoDigest)
{
    TempFolder folder;
    const fs::path shorter = folder.Write("shorter", kContent.substr(0, 999));
    fs::create_directory(folder.Path("folder"));
    fs::create_symlink(folder.Write("whole", kContent), folder.Path("link"));
    for (const fs::path& file : {shorter, folder.Path("missing"), folder.Path("folder"), folder.Path("link")})
    {
        StreamingHasher hasher(kMd5AndSha256, {file, 1000});
        hasher.Add(kContent.data() + 1000, kContent.size() - 1000);
        EXPECT_TRUE(hasher.Finish().empty()) << file;
    }
}

TEST(StreamingHasher, DestructionAbandonsTheWorkLeft)
{
    TempFolder folder;
    // A prefix far longer than could be hashed before the hasher is destroyed: a sparse
    // file, which takes no room.
    constexpr std::int64_t kPrefix = std::int64_t{64} << 30;
    const fs::path file = folder.Write("large", "");
    fs::resize_file(file, kPrefix + StreamingHasher::kBufferSize);
    const std::int64_t before = BytesReadByThisProcess();
    {
        StreamingHasher hasher(kMd5AndSha256, {file, kPrefix});
        hasher.Add(kContent.data(), StreamingHasher::kBufferSize);
    }
    // Waiting for the work left would have read the whole prefix.
    EXPECT_LT(BytesReadByThisProcess() - before, kPrefix / 2);
}
