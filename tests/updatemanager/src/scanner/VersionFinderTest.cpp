/*
 * Tests for the version finders. FileVersionFinder expands a location token at the start of a
 * bundle path and reads the version of the bundle it finds there. RegKeyVersionFinder splits its
 * key at the last separator into a key path and a value name, but its Get finds nothing.
 * VersionFinderSet asks its finders in the order they were added and stops at the first version it
 * can read. HOME is set per test through ScopedEnvironment, and LogCapture records the
 * update_manager channel so that log lines can be checked.
 */
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/BundleFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"
#include "updatemanager/src/scanner/VersionFinder.h"

using namespace Velmora::UpdateManager;
using Velmora::Testing::LogCapture;
using Velmora::Testing::MakeAppBundle;
using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::TempFolder;

// A token is replaced only at the very start of the path, and the rest of the path is kept as it
// is. With HOME=/Users/a, "<user>Applications/P.app" becomes "/Users/a/Applications/P.app", so
// <user> stands for HOME plus a slash. <data> gives "/Library/", and <pf64> and <pf86> are
// dropped. An unknown token, an unclosed one or a token in the middle of the path is left
// untouched, and an empty path stays empty.
TEST(VersionFinderTest, ReplaceKnownLocation)
{
    const ScopedEnvironment home("HOME", "/Users/a");
    const std::pair<std::string, std::string> rows[] = {
        {"<user>Applications/P.app", "/Users/a/Applications/P.app"},
        {"<data>Application Support/P.app", "/Library/Application Support/P.app"},
        {"<pf64>/Applications/P.app", "/Applications/P.app"},
        {"<pf86>/Applications/P.app", "/Applications/P.app"},
        {"<other>/P.app", "<other>/P.app"},
        {"<data/P.app", "<data/P.app"},
        {"/Applications/<user>P.app", "/Applications/<user>P.app"},
        {"", ""},
        {"<user>", "/Users/a/"},
    };
    for (const auto& [path, expected] : rows)
        EXPECT_EQ(FileVersionFinder::ReplaceKnownLocation(path), expected) << path;
}

// With HOME unset, <user> becomes "~/" instead of a real folder.
TEST(VersionFinderTest, UserTokenWithoutHomeKeepsTheTilde)
{
    const ScopedEnvironment home("HOME", std::nullopt);
    EXPECT_EQ(FileVersionFinder::ReplaceKnownLocation("<user>Applications/P.app"), "~/Applications/P.app");
}

// The bundle is made at the expanded location. Get returns true and sets found, and the log line
// names the expanded path rather than the token.
TEST(VersionFinderTest, FileFinderReadsTheBundleUnderHome)
{
    TempFolder folder;
    const ScopedEnvironment home("HOME", folder.Path("home").string());
    MakeAppBundle(folder.Path("home/Applications/P.app"), "3.4.5");
    LogCapture log;
    log.Enable("update_manager");

    std::string version;
    bool found = false;
    EXPECT_TRUE(FileVersionFinder("<user>Applications/P.app").Get(version, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(version, "3.4.5");
    log.Finish();
    EXPECT_TRUE(log.Contains("FileVersion: Found version 3.4.5 for item " + folder.Path("home").string() +
                             "/Applications/P.app"));
}

// The split is at the later of the last '/' and the last '\\'. So "A\\B/C" splits at '/', giving
// "A\\B" and "C". A key with no separator gives the whole key as both path and value name, and a
// trailing separator gives an empty value name.
TEST(VersionFinderTest, RegKeyFinderSplitsAtTheLastSeparatorAndFindsNothing)
{
    struct Row
    {
        std::wstring key;
        std::wstring path;
        std::wstring value;
    };
    const Row rows[] = {
        {L"A/B/C", L"A/B", L"C"},   {L"HKLM\\Software\\P\\Version", L"HKLM\\Software\\P", L"Version"},
        {L"A\\B/C", L"A\\B", L"C"}, {L"Version", L"Version", L"Version"},
        {L"A/", L"A", L""},
    };
    for (const Row& row : rows)
    {
        const RegKeyVersionFinder finder(row.key, L"second", L"third");
        EXPECT_EQ(finder.GetKeyPath(), row.path);
        EXPECT_EQ(finder.GetValueName(), row.value);
        EXPECT_EQ(finder.GetSecond(), L"second");
        EXPECT_EQ(finder.GetThird(), L"third");
        // Both outputs start opposite to what is expected, which shows that Get clears found and
        // leaves version alone.
        std::string version = "untouched";
        bool found = true;
        EXPECT_FALSE(finder.Get(version, found));
        EXPECT_FALSE(found);
        EXPECT_EQ(version, "untouched");
    }
}

// Row one skips the missing bundle, reads 3.4.5 from Good and never asks Other. Short.app holds
// only "1.2": it is found but not read, so Get gives false, found is true and the version is
// "unknown". Row six shows that such a find doesn't stop the search, since Good is still read.
// With nothing found, the version is "not_installed".
TEST(VersionFinderTest, SetTriesItsFindersInOrder)
{
    TempFolder folder;
    MakeAppBundle(folder.Path("Good.app"), "3.4.5");
    MakeAppBundle(folder.Path("Other.app"), "9.9.9");
    MakeAppBundle(folder.Path("Short.app"), "1.2");
    const std::string missing = folder.Path("Missing.app").string();

    struct Row
    {
        std::vector<std::string> bundles; // "regkey" stands for a registry finder
        // What Get is expected to return: true only when a version was read.
        bool read;
        bool found;
        std::string version;
    };
    const Row rows[] = {
        {{missing, folder.Path("Good.app").string(), folder.Path("Other.app").string()}, true, true, "3.4.5"},
        {{folder.Path("Short.app").string()}, false, true, "unknown"},
        {{missing, missing}, false, false, "not_installed"},
        {{"regkey", "regkey"}, false, false, "not_installed"},
        {{}, false, false, "not_installed"},
        {{folder.Path("Short.app").string(), folder.Path("Good.app").string()}, true, true, "3.4.5"},
    };
    for (const Row& row : rows)
    {
        VersionFinderSet set;
        for (const std::string& bundle : row.bundles)
        {
            if (bundle == "regkey")
                set.Add(std::make_unique<RegKeyVersionFinder>(L"A/B/C", L"Version", L""));
            else
                set.Add(std::make_unique<FileVersionFinder>(bundle));
        }
        LogCapture log;
        log.Enable("update_manager");
        std::string version;
        // found starts opposite to the expected value, so the check proves that Get wrote it.
        bool found = !row.found;
        EXPECT_EQ(set.Get(version, found), row.read);
        EXPECT_EQ(found, row.found);
        EXPECT_EQ(version, row.version);
        log.Finish();
        // The failure line appears exactly when no version was read, including the
        // found-but-unreadable Short row.
        EXPECT_EQ(log.Contains("VersionFinderSet: Didn't find any version number."), !row.read);
    }
}
