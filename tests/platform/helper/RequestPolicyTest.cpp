// The validators of the helper's requests, fed messages built here: what each takes and
// what it refuses, with the reason the helper answers.
#include "platform/helper/RequestPolicy.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/PlatformTestSupport.h"

using namespace Velmora::Platform;
using namespace Velmora::PlatformTesting;
namespace HelperProtocol = Velmora::HelperProtocol;
using Velmora::Helper::RequestPolicy;

namespace
{
using Entries = std::vector<std::pair<std::string, xpc::object_t>>;

// Sixty-four lowercase hex digits, the form the SHA-256 check accepts; the refusal table below
// breaks it as 64 'A' (upper-case) and 63 'a' (one short).
const std::string kSha256(64, 'a');
// The image name is appended directly to this, as in kCommand + "Product.dmg"; with nothing
// appended, the command is complete but names no image.
const std::string kCommand = std::string(HelperProtocol::kRunPrefix) + HelperProtocol::kInstallerCommand;
// Every refusal text is compared whole with EXPECT_EQ, so any change of wording in RequestPolicy
// must be made here too.
const std::string kNoCommand =
    "refused: the only request served is \"run /usr/sbin/installer -verboseR -target / -pkg <disk image name>\"";
const std::string kNoImageName = "refused: the request does not name a disk image (a plain name ending in .dmg)";
const std::string kNoImage = "refused: the request carries no disk image open for reading";
const std::string kNoSha256 = "refused: the request carries no SHA-256 of the image (64 lowercase hex digits)";
const std::string kBadRelease = "refused: the facts of the signed release are incomplete or malformed";

// A message of entries; those without a value are left out.
xpc::object_t Message(const Entries& entries)
{
    xpc::object_t message = xpc::dictionary_create({}, {});
    for (const auto& [key, value] : entries)
        xpc::dictionary_set_value(message, key, value);
    return message;
}

// Wraps text as a data object, not a string; the policy tells the two apart: the command is
// refused as a string, and the SHA-256 is refused as data.
xpc::object_t Data(const std::string& text)
{
    return xpc::data_create(text.data(), text.size());
}

// Entries with key's value replaced (or removed, without one).
Entries With(Entries entries, const std::string& key, const xpc::object_t& value)
{
    for (auto& entry : entries)
        if (entry.first == key)
            entry.second = value;
    // Appends only when no entry had the key, as in With(Install(), kReleaseVersionKey, "2.0"),
    // which adds one release fact to an unsigned request and so draws kBadRelease.
    if (std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; }))
        entries.emplace_back(key, value);
    return entries;
}

// Each test gets its own temporary folder holding Product.dmg and a read-only descriptor of it.
class RequestPolicyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // "image bytes" is 11 bytes long, the same number that SignedInstall gives as the release
        // size.
        WriteFile(mFiles.Path("Product.dmg"), "image bytes");
        // A fatal ASSERT in SetUp makes gtest skip the test body, so no test runs with an invalid
        // mImage.
        mImage = FileDescriptor(::open(mFiles.Path("Product.dmg").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(mImage.Valid());
    }

    // A well-formed install request of an unsigned release.
    Entries Install() const
    {
        // The command travels as data, the image as a descriptor, and the digest as a string: the
        // one combination that ReadInstall takes.
        return {{HelperProtocol::kMessageKey, Data(kCommand + "Product.dmg")},
                {HelperProtocol::kImageKey, xpc::fd_create(mImage.Get())},
                {HelperProtocol::kImageSha256Key, xpc::string_create(kSha256)}};
    }

    // The same of a signed release.
    Entries SignedInstall() const
    {
        Entries entries = Install();
        // All six release facts go in as strings, even the size; the release's SHA-256 is not
        // among them, and the test below expects it to equal the image's digest entry.
        for (const auto& [key, value] : {std::pair{HelperProtocol::kReleaseTypeKey, "soft"},
                                         {HelperProtocol::kReleaseSkuKey, "PRODUCT"},
                                         {HelperProtocol::kReleasePlatformKey, "mac"},
                                         {HelperProtocol::kReleaseVersionKey, "2.0"},
                                         {HelperProtocol::kReleaseSizeKey, "11"},
                                         {HelperProtocol::kReleaseSignatureKey, "c2lnbmF0dXJl"}})
            entries.emplace_back(key, xpc::string_create(value));
        return entries;
    }

    TempFolder mFiles;
    FileDescriptor mImage;
};

TEST_F(RequestPolicyTest, AnInstallRequestIsTakenWithItsImageDigestAndSignedRelease)
{
    std::string refusal;
    // The trailing underscores only keep these names clear of the keywords unsigned and signed.
    const auto unsigned_ = RequestPolicy::ReadInstall(Message(Install()), &refusal);
    ASSERT_TRUE(unsigned_) << refusal;
    EXPECT_EQ(kSha256, unsigned_->sha256);
    EXPECT_FALSE(unsigned_->release);
    // The request holds a descriptor of its own, of the file handed over.
    EXPECT_NE(mImage.Get(), unsigned_->image.Get());
    // pread at offset 0 through the request's descriptor reads the file's first five bytes,
    // "image", showing that the new descriptor refers to the file that was handed over.
    char bytes[5] = {};
    EXPECT_EQ(5, ::pread(unsigned_->image.Get(), bytes, 5, 0));
    EXPECT_EQ("image", std::string(bytes, 5));

    const auto signed_ = RequestPolicy::ReadInstall(Message(SignedInstall()), &refusal);
    ASSERT_TRUE(signed_) << refusal;
    ASSERT_TRUE(signed_->release);
    EXPECT_EQ("PRODUCT", signed_->release->sku);
    // The size arrives as the string "11" and comes back parsed as an unsigned number.
    EXPECT_EQ(11u, signed_->release->size);
    EXPECT_EQ(kSha256, signed_->release->sha256);
    EXPECT_EQ("c2lnbmF0dXJl", signed_->signature);
}

// Each case spoils one entry of a request that is otherwise accepted, so the refusal it expects
// names that entry's fault.
TEST_F(RequestPolicyTest, AnInstallRequestIsRefusedForTheFirstFaultItHolds)
{
    TempFolder folder;
    // A folder, a write-only descriptor of the very same image, and a pipe's read end: each is a
    // descriptor, and each is refused with kNoImage, so the check covers the kind of file and its
    // access mode, not only whether a descriptor is present.
    const FileDescriptor aFolder(::open(folder.Path(".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const FileDescriptor writeOnly(::open(mFiles.Path("Product.dmg").c_str(), O_WRONLY | O_CLOEXEC));
    int pipe[2];
    // The descriptors are wrapped in FileDescriptor right away, so they are closed when the test
    // ends.
    ASSERT_EQ(0, ::pipe2(pipe, O_CLOEXEC));
    const FileDescriptor reading(pipe[0]), writing(pipe[1]);
    const std::string key = HelperProtocol::kMessageKey;
    const struct
    {
        const char* what;
        Entries entries;
        std::string refusal;
    } cases[] = {
        {"no command", With(Install(), key, nullptr), kNoCommand},
        {"the command as a string", With(Install(), key, xpc::string_create(kCommand + "Product.dmg")), kNoCommand},
        {"another command", With(Install(), key, Data("run /bin/sh -c Product.dmg")), kNoCommand},
        {"the command without its prefix", With(Install(), key, Data(HelperProtocol::kInstallerCommand)), kNoCommand},
        {"no name", With(Install(), key, Data(kCommand)), kNoImageName},
        {"only the extension", With(Install(), key, Data(kCommand + ".dmg")), kNoImageName},
        {"a path", With(Install(), key, Data(kCommand + "/tmp/Product.dmg")), kNoImageName},
        {"a package", With(Install(), key, Data(kCommand + "Product.pkg")), kNoImageName},
        {"a line break", With(Install(), key, Data(kCommand + "Pro\nduct.dmg")), kNoImageName},
        {"a name too long", With(Install(), key, Data(kCommand + std::string(252, 'a') + ".dmg")), kNoImageName},
        {"no image", With(Install(), HelperProtocol::kImageKey, nullptr), kNoImage},
        {"the image's path", With(Install(), HelperProtocol::kImageKey, xpc::string_create("/tmp/Product.dmg")),
         kNoImage},
        {"a folder", With(Install(), HelperProtocol::kImageKey, xpc::fd_create(aFolder.Get())), kNoImage},
        {"a pipe", With(Install(), HelperProtocol::kImageKey, xpc::fd_create(reading.Get())), kNoImage},
        {"opened for writing only", With(Install(), HelperProtocol::kImageKey, xpc::fd_create(writeOnly.Get())),
         kNoImage},
        {"no SHA-256", With(Install(), HelperProtocol::kImageSha256Key, nullptr), kNoSha256},
        {"an upper-case SHA-256",
         With(Install(), HelperProtocol::kImageSha256Key, xpc::string_create(std::string(64, 'A'))), kNoSha256},
        {"a short SHA-256", With(Install(), HelperProtocol::kImageSha256Key, xpc::string_create(std::string(63, 'a'))),
         kNoSha256},
        {"the SHA-256 as data", With(Install(), HelperProtocol::kImageSha256Key, Data(kSha256)), kNoSha256},
        {"part of a signed release", With(Install(), HelperProtocol::kReleaseVersionKey, xpc::string_create("2.0")),
         kBadRelease},
        {"a signed release without signature", With(SignedInstall(), HelperProtocol::kReleaseSignatureKey, nullptr),
         kBadRelease},
        {"a release of size 0", With(SignedInstall(), HelperProtocol::kReleaseSizeKey, xpc::string_create("0")),
         kBadRelease},
        {"a release size in words", With(SignedInstall(), HelperProtocol::kReleaseSizeKey, xpc::string_create("ten")),
         kBadRelease},
        {"a release size too large",
         With(SignedInstall(), HelperProtocol::kReleaseSizeKey, xpc::string_create(std::string(20, '9'))), kBadRelease},
    };
    for (const auto& c : cases)
    {
        // A fresh string for each case, so refusal text left from an earlier case cannot satisfy
        // the comparison.
        std::string refusal;
        EXPECT_FALSE(RequestPolicy::ReadInstall(Message(c.entries), &refusal)) << c.what;
        EXPECT_EQ(c.refusal, refusal) << c.what;
    }
}

TEST_F(RequestPolicyTest, AGrantIsTakenForAUserAndARequestTypeOrRefused)
{
    // The token goes in as 32 bytes of data, and the test expects it back unchanged in
    // taken->token.
    const std::string token(32, 't');
    // A null user or request type becomes a null value, which Message leaves out, so the grant
    // lacks that key entirely.
    const auto grant = [&](const char* user, const char* authorizes) {
        return Message({{HelperProtocol::kGrantKey, Data(token)},
                        {HelperProtocol::kGrantUserKey, user ? xpc::string_create(user) : nullptr},
                        {HelperProtocol::kGrantForKey, authorizes ? xpc::string_create(authorizes) : nullptr},
                        {HelperProtocol::kGrantImageKey, xpc::string_create(kSha256)}});
    };
    std::string refusal;
    // The user id is sent as decimal text; "1000" is read back as the number 1000.
    const auto taken = RequestPolicy::ReadGrant(grant("1000", HelperProtocol::kInstallRequest), &refusal);
    ASSERT_TRUE(taken) << refusal;
    EXPECT_EQ(token, taken->token);
    EXPECT_EQ(1000u, taken->user);
    EXPECT_EQ(HelperProtocol::RequestType::kInstall, taken->authorizes);
    EXPECT_EQ(kSha256, taken->imageSha256);

    // The user must be all decimal digits and fit 32 bits without being 4294967295, which is
    // (uid_t)-1; 4294967296 is 2^32, one past the range.
    const struct
    {
        const char* what;
        const char* user;
        const char* authorizes;
        std::string refusal;
    } cases[] = {
        {"no user", nullptr, HelperProtocol::kInstallRequest, "refused: the grant names no user"},
        {"an empty user", "", HelperProtocol::kInstallRequest, "refused: the grant names no user"},
        {"a user's name", "root", HelperProtocol::kInstallRequest, "refused: the grant names no user"},
        {"a negative user", "-5", HelperProtocol::kInstallRequest, "refused: the grant names no user"},
        {"the user -1", "4294967295", HelperProtocol::kInstallRequest, "refused: the grant names no user"},
        {"a user beyond 32 bits", "4294967296", HelperProtocol::kInstallRequest, "refused: the grant names no user"},
        {"no request type", "1000", nullptr, "refused: the grant names no request type"},
        {"an unknown request type", "1000", "uninstall", "refused: the grant names no request type"},
    };
    for (const auto& c : cases)
    {
        EXPECT_FALSE(RequestPolicy::ReadGrant(grant(c.user, c.authorizes), &refusal)) << c.what;
        EXPECT_EQ(c.refusal, refusal) << c.what;
    }
}
} // namespace
