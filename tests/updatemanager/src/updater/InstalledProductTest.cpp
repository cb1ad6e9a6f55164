/*
 * Tests for two free functions. InstalledBundle maps a program path to the closest enclosing
 * folder whose name ends in ".app". InstalledVersion reads that bundle's Contents/Info.plist and
 * prefers CFBundleShortVersionString over CFBundleVersion. Each version case builds its bundle in
 * its own TempFolder.
 */
#include "updatemanager/src/updater/InstalledProduct.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

namespace
{
namespace fs = boost::filesystem;
using Velmora::Testing::TempFolder;
using Velmora::Updater::InstalledBundle;
using Velmora::Updater::InstalledVersion;

// The nearest ".app" wins, so the nested Inner.app is returned, not Outer.app. A bundle path maps
// to itself, and a relative path stays relative. A folder named plain "app" doesn't count, and a
// path with no bundle, or an empty path, gives an empty path.
TEST(InstalledProductTest, BundleIsTheNearestAppFolderOnTheProgramPath)
{
    const std::pair<std::string, std::string> cases[] = {
        {"/Applications/My Product.app/Contents/MacOS/My Product", "/Applications/My Product.app"},
        {"/Applications/My Product.app", "/Applications/My Product.app"},
        {"/A/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/inner", "/A/Outer.app/Contents/Helpers/Inner.app"},
        {"relative/P.app/Contents/MacOS/p", "relative/P.app"},
        {"/usr/bin/echo", ""},
        {"/Applications/app/Contents/MacOS/app", ""},
        {"", ""},
    };
    for (const auto& [program, bundle] : cases)
        EXPECT_EQ(fs::path(bundle), InstalledBundle(program)) << program;
}

// An empty short version falls through to CFBundleVersion, giving "4.1". A plist with neither key,
// a missing plist, a missing bundle and an empty path all give "".
TEST(InstalledProductTest, VersionIsTheShortVersionElseTheBundleVersion)
{
    struct Case
    {
        std::string dictionary; // the Info.plist's dict content; empty: no Info.plist
        std::string version;
    };
    const Case cases[] = {
        {"<key>CFBundleShortVersionString</key><string>3.0</string><key>CFBundleVersion</key><string>3.0.17</string>",
         "3.0"},
        {"<key>CFBundleVersion</key><string>3.0.17</string>", "3.0.17"},
        {"<key>CFBundleShortVersionString</key><string></string><key>CFBundleVersion</key><string>4.1</string>", "4.1"},
        {"<key>CFBundleName</key><string>P</string>", ""},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        TempFolder folder;
        const fs::path bundle = folder.Path("P.app");
        fs::create_directories(bundle / "Contents");
        // An empty dictionary means no Info.plist is written at all, which differs from a plist
        // with an empty dict.
        if (!c.dictionary.empty())
            folder.Write("P.app/Contents/Info.plist",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + c.dictionary +
                             "</dict></plist>\n");
        EXPECT_EQ(c.version, InstalledVersion(bundle)) << c.dictionary;
    }
    EXPECT_EQ("", InstalledVersion(fs::path("/nonexistent/P.app")));
    EXPECT_EQ("", InstalledVersion(fs::path()));
}
} // namespace
