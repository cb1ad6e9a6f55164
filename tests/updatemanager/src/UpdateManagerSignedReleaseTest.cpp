// Signature-checked releases driven by the update manager: keys made by the publish
// tool's key generator, releases signed by its signer, served by the loopback server.

#include <sys/stat.h>

#include <functional>
#include <optional>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "platform/release/ReleaseSignature.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFixture.h"
#include "tools/publish/ReleaseSigner.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Installer.h"
#include "updatemanager/src/resources/ReleaseTrust.h"

namespace Velmora::Testing
{
namespace
{
using namespace Velmora::UpdateManager;

const ProductKey kKey("ABC", ProductType::kSoft);
const std::string kUnchecked = "releases are not signature-checked";

// What the maker signs, and what the server then says about the release.
struct Served
{
    ReleaseFacts signedFacts;             // the facts the signature covers
    std::string content;                  // the installer bytes served
    std::string version;                  // the entry's version
    std::string sku = "ABC";              // the entry's "product_sku"
    std::optional<std::string> sha256;    // the entry's "sha256"; unset: left out
    std::optional<std::string> signature; // the entry's "signature"; unset: left out
};

enum class Outcome
{
    kInstallable,           // downloaded, verified and confirmed
    kRefusedBeforeDownload, // no byte fetched
    kRefusedAfterDownload,  // fetched, then found not to be the signed file and removed
};

struct TrustSetup
{
    bool keysFile = true; // the maker's key in a keys file
    mode_t keysFileMode = 0644;
    bool embedded = false; // the maker's key built in
};

class SignedRelease : public ::testing::Test
{
protected:
    SignedRelease()
    {
        Reset();
        mMakerKey = Publish::GenerateReleaseKeys(mFolder.Path("maker"));
        Publish::GenerateReleaseKeys(mFolder.Path("other"));
    }

    ~SignedRelease() override { StopManager(); }

    // A fresh log, server and download folder for the next case.
    void Reset()
    {
        StopManager();
        mLog.reset();
        mLog = std::make_unique<LogCapture>();
        mLog->Enable("update_manager");
        mLog->Enable("download");
        mServer = std::make_unique<ReleaseServer>();
        fs::remove_all(mDownloads);
    }

    void StopManager()
    {
        mRecorder.reset();
        mManager.reset();
    }

    // Everything logged until now.
    std::string Logged()
    {
        StopManager();
        return mLog->Finish();
    }

    ReleaseFacts Facts(const std::string& content) const
    {
        const fs::path file = mFolder.Write("facts.bin", content);
        return {"soft", "ABC",          "mac",
                "2.0",  content.size(), Check::ComputeDigest(file, Velmora::Digest::Algorithm::kSha256)};
    }

    std::string Sign(const ReleaseFacts& facts, const std::string& who = "maker") const
    {
        return Publish::ReleaseSigner(mFolder.Path(who) / Publish::kPrivateKeyFile).Sign(ReleaseStatement(facts));
    }

    // The release as the maker published it: signed facts of the served bytes.
    Served Genuine() const
    {
        Served served;
        served.content = InstallerBytes(60000);
        served.signedFacts = Facts(served.content);
        served.version = served.signedFacts.version;
        served.sha256 = served.signedFacts.sha256;
        served.signature = Sign(served.signedFacts);
        return served;
    }

    ReleaseTrust Trust(const TrustSetup& setup)
    {
        const fs::path keysFile = mFolder.Path("release-keys");
        fs::remove(keysFile);
        if (setup.keysFile)
        {
            mFolder.Write("release-keys", "# the maker's key\n\n" + mMakerKey + "\n");
            EXPECT_EQ(0, chmod(keysFile.c_str(), setup.keysFileMode));
        }
        return ReleaseTrust::Load(setup.embedded ? mMakerKey : "", keysFile);
    }

    void Start(const Served& served, ReleaseTrust trust)
    {
        Release release;
        release.sku = served.sku;
        release.version = served.version;
        release.content = served.content;
        if (served.sha256)
            release.extraJson += "\"sha256\": \"" + *served.sha256 + "\", ";
        if (served.signature)
            release.extraJson += "\"signature\": \"" + *served.signature + "\", ";
        mServer->Publish(release);
        mManager = std::make_unique<Manager>("", mServer->Host(), Manager::kNativePlatform, std::move(trust));
        ASSERT_TRUE(mManager->SetDownloadDirectory(mDownloads.string()));
        mRecorder = std::make_unique<EventRecorder>(*mManager);
        mManager->AddProduct(kKey, "1.0");
    }

    // Launches the download and drives the manager until it ends; whether it started.
    bool Run()
    {
        const bool started = mManager->LaunchDownload(kKey, false);
        EXPECT_TRUE(DriveUntil(*mManager, [&] {
            const UpdateStatus status = Status();
            return status == kInstallerAvailable || status == kDownloadError;
        }));
        return started;
    }

    UpdateStatus Status() const { return StatusOf(*mManager, kKey); }

    std::string ConfirmedSha256() const
    {
        boost::property_tree::ptree document;
        boost::property_tree::read_json(mConfirm.string(), document);
        return document.get<std::string>("sha256", "");
    }

    std::unique_ptr<LogCapture> mLog;
    TempFolder mFolder;
    std::string mMakerKey;
    fs::path mDownloads = mFolder.Path("Downloads");
    fs::path mFile = mDownloads / "Product.dmg";
    fs::path mConfirm = mDownloads / "Product.dmg.confirm";
    std::unique_ptr<ReleaseServer> mServer;
    std::unique_ptr<Manager> mManager;
    std::unique_ptr<EventRecorder> mRecorder;
};

TEST_F(SignedRelease, EachTamperIsRefusedWithItsReasonAndNothingIsKept)
{
    struct Case
    {
        std::string name;
        std::function<void(Served&)> tamper;
        TrustSetup trust;
        Outcome outcome;
        std::vector<std::string> logged; // texts of the log that say why
    };
    const std::string refused = ") refused: ";
    const std::string ignored = "Ignoring the release keys file ";
    // clang-format off
    const Case cases[] = {
        {"signed release", [](Served&) {}, {}, Outcome::kInstallable, {}},
        {"signed release, key built in only", [](Served&) {}, {false, 0644, true}, Outcome::kInstallable, {}},
        {"installer bytes changed, MD5 in the list updated",
         [](Served& s) { s.content[100] ^= 0x01; }, {}, Outcome::kRefusedAfterDownload,
         {"' while the signed release has '", "; the file is removed"}},
        {"version raised in the entry", [](Served& s) { s.version = "2.1"; }, {}, Outcome::kRefusedBeforeDownload,
         {refused + "signature does not verify"}},
        {"size changed", [](Served& s) { s.content += "more"; }, {}, Outcome::kRefusedBeforeDownload,
         {refused + "signature does not verify"}},
        {"SKU changed",
         [this](Served& s) {
             s.signedFacts.sku = "XYZ";
             s.signature = Sign(s.signedFacts);
         },
         {}, Outcome::kRefusedBeforeDownload, {refused + "signature does not verify"}},
        {"signature from another key", [this](Served& s) { s.signature = Sign(s.signedFacts, "other"); }, {},
         Outcome::kRefusedBeforeDownload, {refused + "signature does not verify"}},
        {"signature missing while keys are trusted", [](Served& s) { s.signature.reset(); }, {},
         Outcome::kRefusedBeforeDownload, {refused + "unsigned release"}},
        {"SHA-256 missing while keys are trusted", [](Served& s) { s.sha256.reset(); }, {},
         Outcome::kRefusedBeforeDownload, {refused + "unsigned release"}},
        {"malformed base64", [](Served& s) { s.signature = "@" + s.signature->substr(1); }, {},
         Outcome::kRefusedBeforeDownload, {refused + "malformed signature"}},
        {"signature cut short", [](Served& s) { s.signature = s.signature->substr(0, 44); }, {},
         Outcome::kRefusedBeforeDownload, {refused + "malformed signature"}},
        {"SHA-256 in upper case", [](Served& s) { s.sha256 = boost::algorithm::to_upper_copy(*s.sha256); }, {},
         Outcome::kRefusedBeforeDownload, {refused + "malformed release facts"}},
        {"key file writable by others: unsigned mode", [](Served& s) { s.signature.reset(); },
         {true, 0646, false}, Outcome::kInstallable, {ignored, "writable by group or others", kUnchecked}},
        {"key file writable by group: unsigned mode", [](Served& s) { s.signature.reset(); }, {true, 0664, false},
         Outcome::kInstallable, {ignored, "writable by group or others", kUnchecked}},
        {"key file writable by others, key built in", [](Served& s) { s.signature.reset(); }, {true, 0646, true},
         Outcome::kRefusedBeforeDownload, {ignored, refused + "unsigned release"}},
    };
    // clang-format on
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Reset();
        Served served = Genuine();
        c.tamper(served);
        Start(served, Trust(c.trust));

        if (c.outcome == Outcome::kRefusedBeforeDownload)
            mServer->Http().ExpectNoRequests();
        else
            mServer->Http().Expect(Get("/files/Product.dmg"));
        const bool started = Run();
        mServer->Http().VerifyRequests();
        switch (c.outcome)
        {
        case Outcome::kInstallable:
            EXPECT_TRUE(started);
            EXPECT_EQ(kInstallerAvailable, Status());
            EXPECT_TRUE(fs::exists(mFile));
            break;
        case Outcome::kRefusedBeforeDownload:
            EXPECT_FALSE(started);
            EXPECT_EQ(kDownloadError, Status());
            EXPECT_FALSE(fs::exists(mFile));
            break;
        case Outcome::kRefusedAfterDownload:
            EXPECT_TRUE(started);
            EXPECT_EQ(kDownloadError, Status());
            EXPECT_FALSE(fs::exists(mFile));
            break;
        }
        if (c.outcome != Outcome::kInstallable)
        {
            EXPECT_FALSE(fs::exists(mConfirm));
        }
        const std::string logged = Logged();
        for (const std::string& text : c.logged)
            EXPECT_NE(std::string::npos, logged.find(text)) << text << "\n" << logged;
        // Unsigned mode is announced exactly when no key is trusted.
        const bool unchecked = c.trust.keysFileMode != 0644 && !c.trust.embedded;
        EXPECT_EQ(unchecked ? 1u : 0u, CountMessages(mLog->Messages(), "No trusted release key: " + kUnchecked));
    }
}

// A server may offer an older release the maker once signed: it is refused unless it is
// newer than what is installed. Without keys the version says nothing about who made the
// release, and any release the server offers is downloaded.
TEST_F(SignedRelease, ReleaseNotNewerThanTheInstalledProductIsRefusedBeforeDownload)
{
    struct Case
    {
        std::string installed; // empty: not known
        bool keys;
        bool installable;
    };
    const Case cases[] = {
        {"", true, true},      {"1.9", true, true},           {"1.10.9", true, true},
        {"2.0", true, false},  {"2.0.0.1", true, false},      {"3.0", true, false},
        {"10.0", true, false}, {"not a version", true, true}, {"3.0", false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.installed + (c.keys ? ", signed" : ", without keys"));
        Reset();
        Served served = Genuine();
        if (!c.keys)
        {
            served.signature.reset();
            served.sha256.reset();
        }
        Start(served, c.keys ? Trust({}) : ReleaseTrust::Load("", mFolder.Path("no-keys")));
        if (!c.installed.empty())
            mManager->SetInstalledVersion(kKey, c.installed);

        if (c.installable)
            mServer->Http().Expect(Get("/files/Product.dmg"));
        else
            mServer->Http().ExpectNoRequests();
        EXPECT_EQ(c.installable, Run());
        mServer->Http().VerifyRequests();
        EXPECT_EQ(c.installable ? kInstallerAvailable : kDownloadError, Status());
        EXPECT_EQ(c.installable, fs::exists(mFile));
        const std::string logged = Logged();
        EXPECT_EQ(c.installable, logged.find(") refused: release 2.0 is not newer than the installed version " +
                                             c.installed) == std::string::npos)
            << logged;
    }
}

TEST_F(SignedRelease, SignedDownloadRecordsTheVerifiedSha256)
{
    const Served served = Genuine();
    Start(served, Trust({}));

    ASSERT_TRUE(Run());

    ASSERT_EQ(kInstallerAvailable, Status());
    EXPECT_EQ(served.signedFacts.sha256, ConfirmedSha256());
    EXPECT_EQ(served.signedFacts.sha256, Check::ComputeDigest(mFile, Velmora::Digest::Algorithm::kSha256));
    // The next evaluation keeps it: the recorded SHA-256 is the signed one.
    mManager->Update(kKey);
    EXPECT_EQ(kInstallerAvailable, Status());
}

TEST_F(SignedRelease, WithoutKeysAnUnsignedReleaseIsDownloadedWithOneWarning)
{
    // Keys nowhere: no file, none built in.
    Served served = Genuine();
    served.signature.reset();
    served.sha256.reset();
    Start(served, ReleaseTrust::Load("", mFolder.Path("release-keys")));

    ASSERT_TRUE(Run());

    EXPECT_EQ(kInstallerAvailable, Status());
    // The confirm file records, besides size and checksum, the SHA-256 computed while the
    // file arrived, which the install hands to the helper tool.
    std::ifstream in(mConfirm.string());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("{\n    \"size\": \"60000\",\n    \"checksum\": \"" +
                  Check::ComputeDigest(mFile, Velmora::Digest::Algorithm::kMd5) + "\",\n    \"sha256\": \"" +
                  Check::ComputeDigest(mFile, Velmora::Digest::Algorithm::kSha256) + "\"\n}\n",
              text);
    // A signature is not looked at either: an old list, a new list, both work.
    Logged();
    EXPECT_EQ(1u, CountMessages(mLog->Messages(), "No trusted release key: " + kUnchecked));
}

TEST_F(SignedRelease, ConfirmedInstallerFoundAtStartCountsOnlyWithTheSignedSha256)
{
    struct Case
    {
        std::string name;
        std::string confirmMember; // extra member of the confirm file
        UpdateStatus expected;
    };
    const Served served = Genuine();
    const Case cases[] = {
        {"the signed SHA-256", ",\n    \"sha256\": \"" + served.signedFacts.sha256 + "\"", kInstallerAvailable},
        {"another SHA-256", ",\n    \"sha256\": \"" + std::string(64, '0') + "\"", kUpdateNeeded},
        {"no SHA-256 (confirmed while unchecked)", "", kUpdateNeeded},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Reset();
        fs::create_directories(mDownloads);
        WriteFile(mFile, served.content);
        WriteFile(mConfirm, "{\n    \"size\": \"60000\",\n    \"checksum\": \"x\"" + c.confirmMember + "\n}\n");

        Start(served, Trust({}));

        EXPECT_EQ(c.expected, Status());
        // A file that is not the signed one is not kept to be resumed either.
        EXPECT_EQ(c.expected == kInstallerAvailable, fs::exists(mFile));
        EXPECT_EQ(c.expected == kInstallerAvailable, fs::exists(mConfirm));
    }
}
} // namespace
} // namespace Velmora::Testing
