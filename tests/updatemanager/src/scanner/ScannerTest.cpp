#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/BundleFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "updatemanager/src/scanner/Scanner.h"

using namespace Velmora::UpdateManager;
using Velmora::Testing::LogCapture;
using Velmora::Testing::MakeAppBundle;
using Velmora::Testing::TempFolder;

namespace
{
struct DefinitionRow
{
    std::string name;
    std::string json;
    bool initialized;
    std::vector<std::string> skus;     // defined afterwards
    std::vector<std::string> messages; // each logged somewhere
};

const std::string kTwoRules =
    R"({"scanner": [{"name": "P", "sku": "ABC", "rules": [{"file": "/Applications/P.app"},
                                                         {"regkey": ["A/B/C", "Version"]}]}]})";
} // namespace

TEST(ScannerTest, DefinitionFiles)
{
    // clang-format off
    const DefinitionRow rows[] = {
        {"empty scanner array", R"({"scanner": []})", true, {}, {}},
        {"no scanner member", R"({"products": []})", true, {},
         {"'scanner' node not found in scanner definition file: No such node (scanner)"}},
        {"root is an array", R"([1, 2])", true, {}, {"'scanner' node not found"}},
        {"file then regkey", kTwoRules, true, {"ABC"}, {"2 scan rules to find ABC"}},
        {"regkey with one string", R"({"scanner": [{"name": "P", "sku": "S1", "rules": [{"regkey": ["A/B"]}]}]})",
         true, {"S1"},
         {"Missing a string in RegkeyVersionFinder definition in json 'regkey'", "Could not add Unknown Rule 'regkey'",
          "0 scan rules to find S1"}},
        {"regkey with four strings",
         R"({"scanner": [{"name": "P", "sku": "S1", "rules": [{"regkey": ["a", "b", "c", "d"]}]}]})", true, {"S1"},
         {"Missing a string in RegkeyVersionFinder definition in json 'regkey'", "0 scan rules to find S1"}},
        {"regkey with three strings",
         R"({"scanner": [{"name": "P", "sku": "S1", "rules": [{"regkey": ["a/b", "c", "d"]}]}]})", true, {"S1"},
         {"1 scan rules to find S1"}},
        {"only the first member of a rule counts",
         R"({"scanner": [{"name": "P", "sku": "S1", "rules": [{"file": "/x.app", "regkey": ["a"]}]}]})", true, {"S1"},
         {"1 scan rules to find S1"}},
        {"unknown kind", R"({"scanner": [{"name": "P", "sku": "S1", "rules": [{"script": "x"}]}]})", true, {"S1"},
         {"Could not add Unknown Rule 'script'", "0 scan rules to find S1"}},
        {"empty and plain rules are skipped",
         R"({"scanner": [{"name": "P", "sku": "S1", "rules": [{}, "text", 3, {"file": "/x.app"}]}]})", true, {"S1"},
         {"1 scan rules to find S1"}},
        {"same SKU twice adds up",
         R"({"scanner": [{"name": "P", "sku": "S1", "rules": [{"file": "/a.app"}]},
                         {"name": "Q", "sku": "S1", "rules": [{"file": "/b.app"}, {"file": "/c.app"}]}]})",
         true, {"S1"}, {"1 scan rules to find S1", "3 scan rules to find S1"}},
        {"scanner as an object", R"({"scanner": {"x": {"name": "P", "sku": "S1", "rules": {"r": {"file": "/a"}}}}})",
         true, {"S1"}, {"1 scan rules to find S1"}},
        {"product without sku",
         R"({"scanner": [{"name": "P", "rules": []}, {"name": "Q", "sku": "S2", "rules": []}]})", true, {"S2"},
         {"Bad scanner definition for product 'P': No such node (sku)", "0 scan rules to find S2"}},
        {"product without name", R"({"scanner": [{"sku": "S1", "rules": []}]})", true, {},
         {"Bad scanner definition for product '': No such node (name)"}},
        {"product without rules", R"({"scanner": [{"name": "P", "sku": "S1"}]})", true, {},
         {"Bad scanner definition for product 'P': No such node (rules)"}},
        {"product that is a string", R"({"scanner": ["P"]})", true, {},
         {"Bad scanner definition for product '': No such node (name)"}},
        {"not JSON", "scanner: yes", false, {}, {" Caught exception while parsing json file "}},
        {"truncated", R"({"scanner": [{"name": "P", "sku": "S1", "rules": [{"fi)", false, {},
         {" Caught exception while parsing json file "}},
        {"empty file", "", false, {}, {" Caught exception while parsing json file "}},
        {"deeply nested", std::string(100000, '['), false, {}, {"nesting deeper than 64 levels"}},
        {"larger than allowed", std::string(Scanner::kMaxDefinitionFileSize + 1, ' '), false, {},
         {"file larger than"}},
    };
    // clang-format on
    TempFolder folder;
    for (const DefinitionRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        const auto file = folder.Write("definitions.json", row.json);
        LogCapture log;
        log.Enable("update_manager");
        const Scanner scanner(file);
        EXPECT_EQ(scanner.IsInitialized(), row.initialized);
        const std::map<ProductKey, std::string> scanned = scanner.Scan();
        ASSERT_EQ(scanned.size(), row.skus.size());
        for (const std::string& sku : row.skus)
        {
            EXPECT_TRUE(scanner.HasDefinition(sku));
            EXPECT_EQ(scanned.count(ProductKey(sku, "soft")), 1u);
        }
        log.Finish();
        for (const std::string& message : row.messages)
            EXPECT_TRUE(log.Contains(message)) << message << "\n" << log.Finish();
    }
}

TEST(ScannerTest, MissingFileAndEmptyPath)
{
    TempFolder folder;
    ASSERT_EQ(mkfifo(folder.Path("pipe.json").c_str(), 0600), 0);
    // A pipe and a folder are refused before they are opened.
    for (const char* name : {"pipe.json", ""})
    {
        LogCapture log;
        log.Enable("update_manager");
        EXPECT_FALSE(Scanner(folder.Path(name)).IsInitialized()) << name;
        log.Finish();
        EXPECT_TRUE(log.Contains(": not a regular file")) << name;
    }
    {
        LogCapture log;
        log.Enable("update_manager");
        const Scanner scanner(folder.Path("absent.json"));
        EXPECT_FALSE(scanner.IsInitialized());
        log.Finish();
        EXPECT_TRUE(log.Contains("Could not find scanner definition file: " + folder.Path("absent.json").string()))
            << log.Finish();
    }
    {
        LogCapture log;
        log.Enable("update_manager");
        const Scanner scanner{boost::filesystem::path()};
        EXPECT_FALSE(scanner.IsInitialized());
        EXPECT_TRUE(scanner.Scan().empty());
        EXPECT_EQ(scanner.Scan("ABC"), std::make_pair(ProductKey("ABC", "soft"), std::string("not_installed")));
        log.Finish();
        // The reader's own message for a file it cannot open.
        EXPECT_TRUE(log.Contains(" Caught exception while parsing json file : <unspecified file>: cannot open file\n"))
            << log.Finish();
        EXPECT_TRUE(log.Contains("Searching for Found ABC/not_installed"));
    }
}

TEST(ScannerTest, ScanReadsTheBundles)
{
    TempFolder folder;
    MakeAppBundle(folder.Path("P.app"), "3.4.5");
    MakeAppBundle(folder.Path("Old.app"), "1.2");
    const auto file = folder.Write("definitions.json", R"({"scanner": [
        {"name": "P", "sku": "P1", "rules": [{"file": ")" + folder.Path("Missing.app").string() +
                                                           R"("},
                                              {"file": ")" +
                                                           folder.Path("P.app").string() + R"("}]},
        {"name": "Old", "sku": "O1", "rules": [{"file": ")" +
                                                           folder.Path("Old.app").string() + R"("}]},
        {"name": "Reg", "sku": "R1", "rules": [{"regkey": ["A/B/C", "Version"]}]}]})");
    LogCapture log;
    log.Enable("update_manager");
    log.Enable("timing");
    const Scanner scanner(file);
    ASSERT_TRUE(scanner.IsInitialized());

    EXPECT_EQ(scanner.Scan("P1").second, "3.4.5");
    EXPECT_EQ(scanner.Scan("NONE"), std::make_pair(ProductKey("NONE", "soft"), std::string("not_installed")));
    const std::map<ProductKey, std::string> expected = {
        {{"O1", "soft"}, "unknown"}, {{"P1", "soft"}, "3.4.5"}, {{"R1", "soft"}, "not_installed"}};
    EXPECT_EQ(scanner.Scan(), expected);
    log.Finish();
    EXPECT_TRUE(log.Contains("Searching for P1"));
    EXPECT_TRUE(log.Contains("Searching for Found P1/3.4.5"));
    EXPECT_TRUE(log.Contains("Complete Scan : "));
}
