// The SHA-256 of a file and the trusted keys file.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "tools/publish/ReleaseSigner.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/ReleaseTrust.h"

namespace Velmora::Testing
{
namespace
{
namespace fs = boost::filesystem;
using namespace Velmora::UpdateManager;

const std::string kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ReleaseSignatureTest, Sha256OfAFile)
{
    TempFolder folder;
    EXPECT_EQ(kSha256Abc, Check::ComputeDigest(folder.Write("abc", "abc"), Velmora::Digest::Algorithm::kSha256));
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
              Check::ComputeDigest(folder.Write("empty", ""), Velmora::Digest::Algorithm::kSha256));
    EXPECT_EQ("", Check::ComputeDigest(folder.Path("missing"), Velmora::Digest::Algorithm::kSha256));
}

// Keys made by the publish tool, and keys files beside a program in a temporary folder.
class ReleaseTrustTest : public ::testing::Test
{
protected:
    ReleaseTrustTest()
    {
        mLog.Enable("update_manager");
        mFirst = Publish::GenerateReleaseKeys(mFolder.Path("first"));
        mSecond = Publish::GenerateReleaseKeys(mFolder.Path("second"));
    }

    fs::path KeysFile(const std::string& content, mode_t mode = 0644)
    {
        const fs::path file = mFolder.Write("release-keys", content);
        EXPECT_EQ(0, chmod(file.c_str(), mode));
        return file;
    }

    std::vector<std::string> Trusted(const ReleaseTrust& trust) const
    {
        std::vector<std::string> keys;
        for (const ReleaseKey& key : trust.Keys())
            keys.push_back(key.ToBase64());
        return keys;
    }

    ProductDescription Signed(const std::string& keyFolder) const
    {
        ProductDescription description;
        description.type = "soft";
        description.sku = "ABC";
        description.version = "2.0";
        description.size = 3;
        description.sha256 = kSha256Abc;
        description.signature = Publish::ReleaseSigner(mFolder.Path(keyFolder) / Publish::kPrivateKeyFile)
                                    .Sign(ReleaseStatement({"soft", "ABC", "mac", "2.0", 3, kSha256Abc}));
        return description;
    }

    LogCapture mLog;
    TempFolder mFolder;
    std::string mFirst;
    std::string mSecond;
};

TEST_F(ReleaseTrustTest, KeysFileWithCommentsAndTwoKeysForARotation)
{
    const ReleaseTrust trust =
        ReleaseTrust::Load("", KeysFile("# the old key, until every release is signed by the new one\n" + mFirst +
                                        "\n\n   # the new key\n  " + mSecond + " \r\n"));

    EXPECT_EQ((std::vector<std::string>{mFirst, mSecond}), Trusted(trust));
    const ReleaseVerdict old = trust.Verify(Signed("first"), "mac");
    const ReleaseVerdict renewed = trust.Verify(Signed("second"), "mac");
    EXPECT_TRUE(old.accepted);
    EXPECT_TRUE(renewed.accepted);
    EXPECT_EQ(kSha256Abc, renewed.sha256.value_or(""));
    // The statement names the platform the release was asked for.
    EXPECT_FALSE(trust.Verify(Signed("first"), "win").accepted);
    EXPECT_FALSE(mLog.Contains("not signature-checked"));
}

TEST_F(ReleaseTrustTest, BuiltInKeysAndFileKeysAddUp)
{
    const ReleaseTrust trust = ReleaseTrust::Load(mFirst + " " + mSecond, KeysFile(mFirst + "\n"));
    EXPECT_EQ((std::vector<std::string>{mFirst, mSecond}), Trusted(trust));
}

TEST_F(ReleaseTrustTest, AMalformedLineIsSkippedWithAnErrorLine)
{
    const ReleaseTrust trust =
        ReleaseTrust::Load("", KeysFile("not a key\n" + mFirst.substr(4) + "\n" + mSecond + "\n"));

    EXPECT_EQ((std::vector<std::string>{mSecond}), Trusted(trust));
    const std::string logged = mLog.Finish();
    EXPECT_NE(std::string::npos, logged.find("release key on line 1 of " + mFolder.Path("release-keys").string()));
    EXPECT_NE(std::string::npos, logged.find("release key on line 2 of "));
}

TEST_F(ReleaseTrustTest, AKeysFileOthersCouldChangeIsIgnored)
{
    const passwd* nobody = getpwnam("nobody");
    struct Case
    {
        std::string name;
        mode_t mode;
        bool ownedByNobody;
        std::string why; // empty: the file is used
    };
    const Case cases[] = {
        {"0644, this user", 0644, false, ""},
        {"0600, this user", 0600, false, ""},
        {"0444, this user", 0444, false, ""},
        {"writable by group", 0664, false, "writable by group or others"},
        {"writable by others", 0646, false, "writable by group or others"},
        {"another user's file", 0644, true, "neither root nor this user"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.ownedByNobody && (geteuid() != 0 || nobody == nullptr))
            continue; // only root can give a file away
        LogCapture caseLog;
        caseLog.Enable("update_manager");
        const fs::path file = KeysFile(mFirst + "\n", c.mode);
        if (c.ownedByNobody)
        {
            ASSERT_EQ(0, chown(file.c_str(), nobody->pw_uid, nobody->pw_gid));
        }

        const ReleaseTrust trust = ReleaseTrust::Load("", file);

        EXPECT_EQ(c.why.empty(), trust.Enforced());
        const std::string logged = caseLog.Finish();
        if (!c.why.empty())
        {
            EXPECT_NE(std::string::npos, logged.find("Ignoring the release keys file \"" + file.string() + "\": "))
                << logged;
            EXPECT_NE(std::string::npos, logged.find(c.why)) << logged;
            EXPECT_NE(std::string::npos, logged.find("releases are not signature-checked")) << logged;
        }
    }
}

TEST_F(ReleaseTrustTest, KeysFileThatIsNotAPlainFileIsIgnored)
{
    fs::create_directories(mFolder.Path("dir"));
    fs::create_symlink(KeysFile(mFirst + "\n"), mFolder.Path("link"));

    EXPECT_FALSE(ReleaseTrust::Load("", mFolder.Path("dir")).Enforced());
    EXPECT_FALSE(ReleaseTrust::Load("", mFolder.Path("link")).Enforced());
    // A missing file is no error: there is just no key.
    EXPECT_FALSE(ReleaseTrust::Load("", mFolder.Path("missing")).Enforced());
    const std::string logged = mLog.Finish();
    EXPECT_NE(std::string::npos, logged.find("not a regular file"));
    EXPECT_EQ(std::string::npos, logged.find("Ignoring the release keys file \"" + mFolder.Path("missing").string()));
}
} // namespace
} // namespace Velmora::Testing
