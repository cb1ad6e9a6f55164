/*
 * Tests Bundle::Create and GetInfoString, and SharedObject::GetBundleVersionMac, on bundles built
 * in a temporary folder with the fixture helpers. Create returns null only when the path is not a
 * folder. A folder whose Info.plist is missing, malformed, oversized or not a regular file still
 * gives a bundle, but with no strings read from it. Bundle versions are read from both XML and
 * binary plists and are cut down to three or four numbers, with rules for leading zeros, overflow
 * and trailing text.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "basictools/sharedobject.h"
#include "platform/system/Bundle.h"
#include "tests/support/BundleFixture.h"
#include "tests/support/TempFolder.h"

using Velmora::SharedObject;
using Velmora::Platform::Bundle;
using Velmora::Testing::MakeAppBundle;
using Velmora::Testing::PlistFormat;
using Velmora::Testing::TempFolder;
using Velmora::Testing::WriteInfoPlist;

TEST(BundleTest, ReadsXmlAndBinaryInfoPlistsAtEitherPlace)
{
    TempFolder folder;
    WriteInfoPlist(folder.Path("Xml.app/Contents/Info.plist"), "CFBundleVersion", "1.2.3", PlistFormat::kXml);
    WriteInfoPlist(folder.Path("Bin.app/Contents/Info.plist"), "CFBundleVersion", "4.5.6", PlistFormat::kBinary);
    // Flat.bundle keeps Info.plist at its top rather than under Contents, the second place looked
    // at.
    WriteInfoPlist(folder.Path("Flat.bundle/Info.plist"), "CFBundleVersion", "7.8.9", PlistFormat::kBinary);

    EXPECT_EQ(Bundle::Create(folder.Path("Xml.app").string())->GetInfoString("CFBundleVersion"), "1.2.3");
    EXPECT_EQ(Bundle::Create(folder.Path("Bin.app").string())->GetInfoString("CFBundleVersion"), "4.5.6");
    EXPECT_EQ(Bundle::Create(folder.Path("Flat.bundle").string())->GetInfoString("CFBundleVersion"), "7.8.9");
    // CFBundleName was never passed in, so "Product" can only come from what WriteInfoPlist writes
    // besides the given key.
    EXPECT_EQ(Bundle::Create(folder.Path("Xml.app").string())->GetInfoString("CFBundleName"), "Product");
}

TEST(BundleTest, NoBundleWithoutAFolder)
{
    TempFolder folder;
    const std::string file = folder.Write("plain.txt", "x").string();
    // An empty path, a missing path and a plain file all give null, unlike the folders below that
    // merely lack a readable Info.plist.
    EXPECT_EQ(Bundle::Create(""), nullptr);
    EXPECT_EQ(Bundle::Create(folder.Path("missing.app").string()), nullptr);
    EXPECT_EQ(Bundle::Create(file), nullptr);
}

TEST(BundleTest, UnreadableInfoPlistsGiveAnEmptyDictionary)
{
    TempFolder folder;
    const std::string nonString = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key>"
                                  "<integer>3</integer></dict></plist>";
    const std::string notADict = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>1.2.3</string>"
                                 "</array></plist>";
    // 100000 nested, unclosed arrays, deep enough that a parser without a depth limit might
    // exhaust the stack.
    std::string deep = "<plist version=\"1.0\">";
    for (int level = 0; level < 100000; ++level)
        deep += "<array>";
    const std::string binaryHeaderOnly = "bplist00";
    const std::string truncatedXml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key>"
                                     "<string>1.2";
    // A binary property list whose dictionary has keys that are not strings.
    const std::string nonStringKeys(
        "\x62\x70\x6c\x69\x73\x74\x30\x30\xd3\x01\x02\x03\x04\x05\x06\x5c\x84\x00\x00\x00\x00\x00\x00\xcd"
        "\x4e\x61\x6d\x65\x5f\x10\x0f\x43\x46\x42\x75\x6e\x2a\x6c\x65\x56\x65\x72\x73\x69\x43\x46\x42\x75"
        "\x6e\x64\x6c\x65\x56\x65\x72\x73\x73\x69\x6f\x6e\x34\xa4\x30\x30\xd3\x01\x02\x03\x04\x05\x06\x5c"
        "\x84\x00\x00\x00\x00\x00\x0b\x0c\x51\x6b\x44\x64\x61\x74\x61\x08\x0f\x32\x00\x00\x00\x00\x1c\x2e"
        "\xcc\x4d\x50\x52\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x0d\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x57",
        132);
    const std::string cases[] = {"",           "garbage",     nonString,
                                 notADict,     deep,          binaryHeaderOnly,
                                 truncatedXml, nonStringKeys, std::string(Bundle::kMaxInfoPlistSize + 1, ' ')};
    for (const std::string& content : cases)
    {
        const boost::filesystem::path bundle = folder.Path("Odd.app");
        boost::filesystem::create_directories(bundle / "Contents");
        // Each case overwrites the same Info.plist, so no file is left over from the one before.
        std::ofstream((bundle / "Contents" / "Info.plist").string(), std::ios::binary) << content;
        const auto read = Bundle::Create(bundle.string());
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->GetInfoString("CFBundleVersion"), std::nullopt) << content.substr(0, 80);
    }
    boost::filesystem::create_directories(folder.Path("Pipe.bundle"));
    // A FIFO named Info.plist. Opening it for reading blocks until a writer appears, so this test
    // would hang unless Create refuses to wait on it.
    ASSERT_EQ(mkfifo(folder.Path("Pipe.bundle/Info.plist").c_str(), 0600), 0);
    EXPECT_EQ(Bundle::Create(folder.Path("Pipe.bundle").string())->GetInfoString("CFBundleVersion"), std::nullopt);
    // A folder with no Info.plist at all still gives a bundle, with no version.
    boost::filesystem::create_directories(folder.Path("Empty.app"));
    EXPECT_EQ(Bundle::Create(folder.Path("Empty.app").string())->GetInfoString("CFBundleVersion"), std::nullopt);
}

TEST(BundleTest, VersionIsNormalisedToThreeOrFourNumbers)
{
    struct Row
    {
        std::string bundleVersion;
        bool read;
        std::string version;
    };
    // When read is false, version can still hold the first three numbers, as with "1.2.3.x".
    // Leading zeros are dropped, and a first number of 25 digits is taken while one of 26 is not.
    // A 23-digit third number is refused because of its value.
    const Row rows[] = {
        {"1.02.3", true, "1.2.3"},
        {"2.0.0.1234", true, "2.0.0.1234"},
        {"1.2.3b4", true, "1.2.3"},
        {"1.2.3.4.5", true, "1.2.3.4"},
        {"..1..2..3.", true, "1.2.3"},
        {" 7.8.9", true, "7.8.9"},
        {"1.2", false, ""},
        {"1.2.x", false, ""},
        {"", false, ""},
        {"1.2.3.x", false, "1.2.3"},
        {"1.2.99999999999999999999999", false, ""},
        {"1.2.3.444444444444444444444", false, "1.2.3"},
        {std::string(24, '0') + "1.2.3", true, "1.2.3"},
        {std::string(25, '0') + "1.2.3", false, ""},
    };
    TempFolder folder;
    int index = 0;
    for (const Row& row : rows)
    {
        for (const PlistFormat format : {PlistFormat::kXml, PlistFormat::kBinary})
        {
            // index grows on every try, so each row and format gets its own new bundle (P0 to
            // P27).
            const auto bundle =
                MakeAppBundle(folder.Path("P" + std::to_string(index++) + ".app"), row.bundleVersion, format);
            std::string version;
            EXPECT_EQ(SharedObject::GetBundleVersionMac(bundle.string(), version), row.read) << row.bundleVersion;
            EXPECT_EQ(version, row.version) << row.bundleVersion;
        }
    }
}
