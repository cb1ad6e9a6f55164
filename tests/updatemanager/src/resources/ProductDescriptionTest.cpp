/*
 * Tests the version arithmetic and catalogue parsing behind ProductDescription. StringVersionToInt
 * packs a dotted version into 64 bits, 16 per component, so that plain integer comparison orders
 * versions. IsOsSupported compares a system version, set here through OverrideSystemVersion, with
 * the min and max strings, and ParseReleaseText reads a release text into version numbers.
 * ProductDescriptionFactory::Create fills a ProductDescription from one parsed JSON entry, checks
 * the sku and the required keys, and writes release notes into a temp folder under the Resources
 * singleton's folder, storing a file URL to them.
 */
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "basictools/resources.h"
#include "platform/system/SystemVersion.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "updatemanager/src/resources/ProductDescription.h"

namespace fs = boost::filesystem;
using Velmora::Platform::SystemVersion;
using Velmora::Testing::LogCapture;
using Velmora::Testing::ReadFile;
using Velmora::Testing::TempFolder;
using Velmora::UpdateManager::ProductDescription;
using Velmora::UpdateManager::ProductDescriptionFactory;

namespace
{
// Weights of the first three components; the fourth is added unweighted, so each component takes
// 16 bits.
constexpr std::uint64_t kPart1 = std::uint64_t{1} << 48;
constexpr std::uint64_t kPart2 = std::uint64_t{1} << 32;
constexpr std::uint64_t kPart3 = std::uint64_t{1} << 16;

boost::property_tree::ptree Json(const std::string& text)
{
    boost::property_tree::ptree tree;
    std::istringstream stream(text);
    boost::property_tree::read_json(stream, tree);
    return tree;
}

// A complete catalogue entry holding every key that Create reads; the product page comes from
// links.product_page.href.
const char* const kEntry = R"({"product_sku": "ABC", "name": "Product", "permalink": "http://h/p.dmg",
    "version": "2.1.0", "links": {"product_page": {"href": "http://h/page"}}, "resources_site_link": "http://h/site",
    "platform_min_version": "10.11", "platform_max_version": "10.15", "platform_display_version": "10.11+",
    "size": 1234, "checksum": "0123456789abcdef0123456789abcdef"})";
} // namespace

TEST(StringVersionToIntTest, PacksUpToFourComponents)
{
    struct Case
    {
        const char* text;
        std::uint64_t value;
    };
    // At most four components count, and anything after the fourth is ignored, even text. Fewer
    // than two components, an empty part, a space, a stray sign or a value over 16 bits gives 0. A
    // leading + is accepted, and -1 wraps to 65535, while 65536 and -65536 are out of range.
    const Case cases[] = {
        {"1.2", kPart1 + 2 * kPart2},
        {"10.12.6", 10 * kPart1 + 12 * kPart2 + 6 * kPart3},
        {"1.2.3.4", kPart1 + 2 * kPart2 + 3 * kPart3 + 4},
        {"1.2.3.4.5", kPart1 + 2 * kPart2 + 3 * kPart3 + 4},
        {"1.2.3.4.x", kPart1 + 2 * kPart2 + 3 * kPart3 + 4},
        {"+1.007", kPart1 + 7 * kPart2},
        {"-1.0", 65535 * kPart1},
        {"65535.0", 65535 * kPart1},
        {"7", 0},
        {"", 0},
        {"1.x", 0},
        {"1..2", 0},
        {"1.2.", 0},
        {".1.2", 0},
        {"1. 2", 0},
        {"1.+", 0},
        {"2.0.0.70000", 0},
        {"65536.0", 0},
        {"-65536.0", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value, ProductDescription::StringVersionToInt(c.text)) << '"' << c.text << '"';
}

TEST(StringVersionToIntTest, OrdersVersionsComponentByComponent)
{
    EXPECT_LT(ProductDescription::StringVersionToInt("1.0"), ProductDescription::StringVersionToInt("1.0.1"));
    EXPECT_LT(ProductDescription::StringVersionToInt("1.0.1"), ProductDescription::StringVersionToInt("1.1"));
    // 1.9 sorts before 1.10 because 10 is a whole component: 2^48 + 9·2^32 against 2^48 + 10·2^32.
    EXPECT_LT(ProductDescription::StringVersionToInt("1.9"), ProductDescription::StringVersionToInt("1.10"));
}

class OsRangeTest : public ::testing::Test
{
protected:
    // The override is process-wide, so it is cleared after each test and later tests see the real
    // version again.
    ~OsRangeTest() override { Velmora::Platform::OverrideSystemVersion(std::nullopt); }

    static bool Supported(const std::string& minimum, const std::string& maximum, SystemVersion os)
    {
        // Sets the version that IsOsSupported will see; all other fields of the description stay
        // default.
        Velmora::Platform::OverrideSystemVersion(os);
        ProductDescription description;
        description.platformMinVersion = minimum;
        description.platformMaxVersion = maximum;
        return description.IsOsSupported();
    }
};

TEST_F(OsRangeTest, RunningVersionWithinTheRange)
{
    struct Case
    {
        const char* minimum;
        const char* maximum;
        SystemVersion os;
        bool supported;
    };
    // An empty bound sets no limit. A two-part maximum such as 10.13 admits any 10.13.x but not
    // 10.14, while a three-part one is exact. An unreadable maximum rejects, an unreadable minimum
    // admits, and an all-zero system version is supported.
    const Case cases[] = {
        {"10.11", "", {10, 11, 0}, true},
        {"10.11", "", {10, 10, 5}, false},
        {"", "10.13", {10, 13, 6}, true},
        {"", "10.13", {10, 14, 0}, false},
        {"", "10.13.2", {10, 13, 2}, true},
        {"", "10.13.2", {10, 13, 3}, false},
        {"10.11", "10.13", {10, 12, 1}, true},
        {"10.11", "10.13", {10, 9, 0}, false},
        {"", "", {6, 1, 0}, true},
        {"", "abc", {10, 12, 0}, false},
        {"abc", "", {10, 12, 0}, true},
        {"11.0", "", {0, 0, 0}, true}, // a version that cannot be read counts as supported
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.supported, Supported(c.minimum, c.maximum, c.os))
            << c.minimum << " - " << c.maximum << " on " << c.os.majorVersion << "." << c.os.minorVersion << "."
            << c.os.bugFixVersion;
    }
}

TEST(SystemVersionTest, ReadsTheLeadingNumbersOfTheReleaseText)
{
    struct Case
    {
        const char* release;
        int major;
        int minor;
        int bugFix;
    };
    // At most three dot-separated numbers are read. A suffix after a number ends the read, a part
    // that is not a number becomes 0 along with the parts after it, and a number too big for an
    // int zeros the whole result.
    const Case cases[] = {
        {"6.1.0-18-amd64", 6, 1, 0},
        {"5.10.197", 5, 10, 197},
        {"6.1-rc1", 6, 1, 0},
        {"6", 6, 0, 0},
        {"abc", 0, 0, 0},
        {"", 0, 0, 0},
        {"4.x.9", 4, 0, 0},
        {"99999999999.1.2", 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        const SystemVersion version = Velmora::Platform::ParseReleaseText(c.release);
        EXPECT_EQ(c.major, version.majorVersion) << c.release;
        EXPECT_EQ(c.minor, version.minorVersion) << c.release;
        EXPECT_EQ(c.bugFix, version.bugFixVersion) << c.release;
    }
    // The real release text of the test machine must give a positive major number.
    EXPECT_GT(Velmora::Platform::GetSystemVersion().majorVersion, 0);
}

class FactoryTest : public ::testing::Test
{
protected:
    // Only the description channel is captured, for the tests that check messages.
    FactoryTest() { mLog.Enable("description"); }

    bool Create(const std::string& json, const std::string& sku = "ABC")
    {
        // Each call uses a new factory with type soft and local version 1.0; mDescription is kept
        // across calls within one test.
        return ProductDescriptionFactory().Create(sku, "soft", "1.0", Json(json), mDescription);
    }

    LogCapture mLog;
    ProductDescription mDescription;
};

TEST_F(FactoryTest, FillsEveryField)
{
    ASSERT_TRUE(Create(kEntry));
    EXPECT_EQ("1.0", mDescription.localVersion);
    EXPECT_EQ("Product", mDescription.name);
    EXPECT_EQ("ABC", mDescription.sku);
    EXPECT_EQ("soft", mDescription.type);
    EXPECT_EQ("2.1.0", mDescription.version);
    EXPECT_EQ("http://h/p.dmg", mDescription.permalink);
    EXPECT_EQ("http://h/page", mDescription.productPage);
    // The entry has no release_notes_html, so the notes stay empty.
    EXPECT_EQ("", mDescription.releaseNotes);
    EXPECT_EQ("10.11", mDescription.platformMinVersion);
    EXPECT_EQ("10.15", mDescription.platformMaxVersion);
    EXPECT_EQ("10.11+", mDescription.platformDisplayVersion);
    EXPECT_EQ(1234u, mDescription.size);
    EXPECT_EQ("0123456789abcdef0123456789abcdef", mDescription.checksum);
}

TEST_F(FactoryTest, MatchesTheSkuByProductIdWhenProductSkuDiffers)
{
    EXPECT_TRUE(Create(R"({"product_sku": "OTHER", "product_id": "ABC", "name": "n", "permalink": "p",
        "version": "1.0", "resources_site_link": "s"})"));
    // The product_id fallback is case-sensitive, so abc does not match ABC.
    EXPECT_FALSE(Create(R"({"product_sku": "OTHER", "product_id": "abc", "name": "n", "permalink": "p",
        "version": "1.0", "resources_site_link": "s"})"));
    mLog.Finish();
    // The failure log names both the entry's sku and the sku that was asked for.
    EXPECT_TRUE(mLog.Contains("Failed to find sku\n[LOG] ## sku = OTHER\n[LOG] ## inSKU = ABC"));
}

TEST_F(FactoryTest, ProductPageFallsBackToTheResourcesSiteLink)
{
    struct Case
    {
        const char* links;
        bool created;
        const char* page;
    };
    // A non-empty links.product_page.href wins, else resources_site_link is used. An empty href
    // counts as missing, and with neither Create fails and productPage stays empty.
    const Case cases[] = {
        {R"("resources_site_link": "site")", true, "site"},
        {R"("links": {"product_page": {"href": ""}}, "resources_site_link": "site")", true, "site"},
        {R"("links": {"product_page": {"href": "page"}})", true, "page"},
        {R"("links": {"product_page": {"href": ""}})", false, ""},
        {R"("other": 1)", false, ""},
    };
    for (const Case& c : cases)
    {
        // Reset, so a failed case is not judged by the page the previous case left.
        mDescription = {};
        const std::string entry =
            std::string(R"({"product_sku": "ABC", "name": "n", "permalink": "p", "version": "1.0", )") + c.links + "}";
        EXPECT_EQ(c.created, Create(entry)) << c.links;
        EXPECT_EQ(c.page, mDescription.productPage) << c.links;
    }
    mLog.Finish();
    EXPECT_TRUE(mLog.Contains("CreateNo such node (resources_site_link)"));
}

TEST_F(FactoryTest, RequiredKeysAndOptionalDefaults)
{
    EXPECT_FALSE(Create(R"({"product_sku": "ABC", "permalink": "p", "version": "1.0", "resources_site_link": "s"})"));
    // An entry missing either name or product_sku is rejected.
    EXPECT_FALSE(Create(R"({"name": "n", "permalink": "p", "version": "1.0", "resources_site_link": "s"})"));

    mDescription = {};
    // A size that is not an unsigned whole number, such as 12abc or -5, leaves size 0 without
    // failing Create; a missing checksum and missing platform bounds stay empty.
    ASSERT_TRUE(Create(R"({"product_sku": "ABC", "name": "n", "permalink": "p", "version": "1.0",
        "resources_site_link": "s", "size": "12abc"})"));
    EXPECT_EQ(0u, mDescription.size);
    EXPECT_EQ("", mDescription.checksum);
    EXPECT_EQ("", mDescription.platformMinVersion);
    ASSERT_TRUE(Create(R"({"product_sku": "ABC", "name": "n", "permalink": "p", "version": "1.0",
        "resources_site_link": "s", "size": "-5"})"));
    EXPECT_EQ(0u, mDescription.size);
    mLog.Finish();
    EXPECT_TRUE(mLog.Contains("CreateNo such node (name)"));
}

class ReleaseNotesTest : public FactoryTest
{
protected:
    // The notes folder exists up front, so only the Resources folder setting decides whether notes
    // get written.
    ReleaseNotesTest() { fs::create_directories(mFolder); }
    // Resources is a singleton, so its folder is cleared after each test.
    ~ReleaseNotesTest() override { CSingleton<Velmora::Resources>::getInstance()->folder.clear(); }

    static std::string Entry(const std::string& sku)
    {
        return R"({"product_sku": ")" + sku + R"(", "name": "n", "permalink": "p", "version": "1.0",
            "resources_site_link": "s", "release_notes_html": "<p>new & better</p>"})";
    }

    TempFolder mTemp;
    const fs::path mFolder = mTemp.Path("notes test"); // a space, escaped in the file URL
};

TEST_F(ReleaseNotesTest, WithoutAResourcesFolderNothingIsWritten)
{
    ASSERT_TRUE(Create(Entry("ABC")));
    // With no Resources folder set, Create still succeeds but stores no notes.
    EXPECT_EQ("", mDescription.releaseNotes);
    mLog.Finish();
    EXPECT_TRUE(mLog.Contains("Resources Folder not yet defined"));
}

TEST_F(ReleaseNotesTest, SavedInTheTemporaryFolderAsAnEncodedFileUrl)
{
    // Set with a trailing slash; the notes go to temp/<sku>.html inside it.
    CSingleton<Velmora::Resources>::getInstance()->folder = mFolder.string() + "/";
    ASSERT_TRUE(Create(Entry("ABC")));
    const fs::path file = mFolder / "temp" / "ABC.html";
    EXPECT_EQ("<p>new & better</p>", ReadFile(file));
    std::string expected = "file://" + file.string();
    // Each space in the expected URL becomes %20, which matches how the folder name with a space
    // is written.
    for (std::string::size_type space; (space = expected.find(' ')) != std::string::npos;)
        expected.replace(space, 1, "%20");
    EXPECT_EQ(expected, mDescription.releaseNotes);
}

TEST_F(ReleaseNotesTest, SkuCannotLeaveTheTemporaryFolder)
{
    CSingleton<Velmora::Resources>::getInstance()->folder = mFolder.string() + "/";
    // The slash in the sku is percent-encoded in the file name, so the notes stay inside temp
    // instead of landing one level up.
    ASSERT_TRUE(Create(Entry("../escape"), "../escape"));
    EXPECT_FALSE(fs::exists(mFolder / "escape.html"));
    EXPECT_TRUE(fs::exists(mFolder / "temp" / "..%2Fescape.html"));
}

TEST_F(ReleaseNotesTest, MissingParentFolderWritesNothing)
{
    // The folder under Resources does not exist; Create still succeeds, stores no notes and does
    // not create the folder.
    CSingleton<Velmora::Resources>::getInstance()->folder = (mFolder / "absent").string() + "/";
    ASSERT_TRUE(Create(Entry("ABC")));
    EXPECT_EQ("", mDescription.releaseNotes);
    EXPECT_FALSE(fs::exists(mFolder / "absent"));
}
