/*
 * Tests how UpdaterCommandLine::Parse turns a juce::StringArray into the sku, server and relaunch
 * fields, that PrintUsage writes two fixed lines, and how RelaunchProduct starts the product in
 * place of the current process. The parse tests are driven by a table of ParseCase rows, and each
 * row's std::string arguments are turned into juce strings before parsing. The RelaunchProduct
 * tests run inside EXPECT_EXIT child processes. In them, exit code 7 comes from /bin/sh or a small
 * script and proves that the right program got the right arguments; exit code 1 means nothing
 * could be executed.
 */
#include "updatemanager/src/updater/UpdaterCommandLine.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace
{
using Velmora::Updater::RelaunchProduct;
using Velmora::Updater::UpdaterCommandLine;
using Strings = std::vector<std::string>;

// One row of the parse table. hasSku is checked apart from sku because HasProductSku() can be
// false while sku holds a value: in SkuGivenThenOptionLast it is false and sku is still "A".
struct ParseCase
{
    const char* name;
    Strings arguments;
    bool hasSku;
    std::string sku;
    std::string server;
    Strings relaunchArguments;
    // Each relaunch argument wrapped in double quotes, adding only the quotes it lacks: "a b"
    // becomes "\"a b\"", "\"q\"" stays as it is, and in HalfQuoted "\"x" becomes "\"x\"".
    Strings relaunchCommandLine;
};

class UpdaterCommandLineParseTest : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(UpdaterCommandLineParseTest, Parses)
{
    const ParseCase& c = GetParam();
    juce::StringArray arguments;
    for (const std::string& argument : c.arguments)
        arguments.add(juce::String::fromUTF8(argument.data(), static_cast<int>(argument.size())));

    const UpdaterCommandLine line = UpdaterCommandLine::Parse(arguments);

    EXPECT_EQ(c.hasSku, line.HasProductSku());
    EXPECT_EQ(c.sku, line.sku);
    EXPECT_EQ(c.server, line.server);
    EXPECT_EQ(c.relaunchArguments, line.relaunchArguments);
    EXPECT_EQ(c.relaunchCommandLine, line.relaunchCommandLine);
}

// The rows pin down these rules: the option name must match exactly, including case. The word
// after --product-sku is taken even when it starts with "--". The last --product-sku wins, and one
// left with no value makes HasProductSku false. Every word after the first "--" is a relaunch
// argument, even another --product-sku.
INSTANTIATE_TEST_SUITE_P(
    Arguments, UpdaterCommandLineParseTest,
    ::testing::Values(
        ParseCase{"SkuAlone", {"--product-sku", "ABC"}, true, "ABC", "", {}, {}},
        ParseCase{"NoArguments", {}, false, "", "", {}, {}},
        ParseCase{"SkuOptionLast", {"--product-sku"}, false, "", "", {}, {}},
        ParseCase{"SkuGivenThenOptionLast", {"--product-sku", "A", "--product-sku"}, false, "A", "", {}, {}},
        ParseCase{"EmptySku", {"--product-sku", ""}, false, "", "", {}, {}},
        ParseCase{"OptionTakenAsSku", {"--product-sku", "--server"}, true, "--server", "", {}, {}},
        ParseCase{"LastSkuWins", {"--product-sku", "A", "--product-sku", "B"}, true, "B", "", {}, {}},
        ParseCase{"Server", {"--server", "127.0.0.1:8080", "--product-sku", "A"}, true, "A", "127.0.0.1:8080", {}, {}},
        ParseCase{"DanglingServer", {"--product-sku", "A", "--server"}, true, "A", "", {}, {}},
        ParseCase{
            "OtherArgumentsIgnored", {"foo", "--product-sku", "A", "bar", "--PRODUCT-SKU", "C"}, true, "A", "", {}, {}},
        ParseCase{"RelaunchArguments",
                  {"--product-sku", "A", "--", "/Apps/P.app", "--product-sku", "B", "\"q\"", "", "a b"},
                  true,
                  "A",
                  "",
                  {"/Apps/P.app", "--product-sku", "B", "\"q\"", "", "a b"},
                  {"\"/Apps/P.app\"", "\"--product-sku\"", "\"B\"", "\"q\"", "\"\"", "\"a b\""}},
        ParseCase{"HalfQuoted",
                  {"--product-sku", "A", "--", "\"x", "y\""},
                  true,
                  "A",
                  "",
                  {"\"x", "y\""},
                  {"\"x\"", "\"y\""}},
        ParseCase{"RelaunchWithoutArguments", {"--product-sku", "A", "--"}, true, "A", "", {}, {}},
        ParseCase{"SkuAfterSeparatorIsRelaunchArgument",
                  {"--", "--product-sku", "A"},
                  false,
                  "",
                  "",
                  {"--product-sku", "A"},
                  {"\"--product-sku\"", "\"A\""}},
        ParseCase{"BytesKept",
                  {"--product-sku", "\xc3\xa9t\xc3\xa9", "--", "/p", "\xff\xfe"},
                  true,
                  "\xc3\xa9t\xc3\xa9",
                  "",
                  {"/p", "\xff\xfe"},
                  {"\"/p\"", "\"\xff\xfe\""}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The usage text is compared byte for byte, including both trailing newlines.
TEST(UpdaterCommandLineTest, UsageIsTwoLines)
{
    std::ostringstream out;
    UpdaterCommandLine::PrintUsage(out);
    EXPECT_EQ("Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
              "Example: updater --product-sku myproduct -- \"/Application/Velmora/My Product.app\" myarg1 myarg2\n",
              out.str());
}

// The relaunched program gets its path and arguments exactly as the caller gave them.
TEST(RelaunchProductTest, ExecutesTheArgumentsUnchanged)
{
    // The shell exits 7 only if $0 is "zero", $1 keeps its inner quotes and $2 is empty, so an
    // empty argument is still passed along.
    EXPECT_EXIT(RelaunchProduct({"/bin/sh", "-c", R"([ "$0" = zero ] && [ "$1" = 'a "b"' ] && [ -z "$2" ] && exit 7)",
                                 "zero", "a \"b\"", ""}),
                ::testing::ExitedWithCode(7), "");
}

// One pair of double quotes around the program path is not part of it; the arguments keep theirs.
TEST(RelaunchProductTest, QuotesAroundTheProgramPathAreTakenOff)
{
    // "\"/bin/sh\"" runs /bin/sh, yet "\"x\"" reaches the shell as $0 with its quotes.
    EXPECT_EXIT(RelaunchProduct({"\"/bin/sh\"", "-c", R"([ "$0" = '"x"' ] && exit 7)", "\"x\""}),
                ::testing::ExitedWithCode(7), "");
}

// A double quote at only one end of the program path is part of the program's name.
TEST(RelaunchProductTest, ALoneQuoteBelongsToTheProgramPath)
{
    struct Case
    {
        std::string fileName;
        std::string argument; // relative to the folder that holds the program
    };
    // Each argument is a path relative to the folder holding its script. A quote at only one end
    // stays in the name, while "\"./plain\"" loses its pair and runs ./plain.
    const Case cases[] = {
        {"ends with a quote\"", "./ends with a quote\""},
        {"\"starts with a quote", "\"starts with a quote"},
        {"plain", "\"./plain\""},
    };
    Velmora::Testing::TempFolder folder;
    for (const Case& c : cases)
    {
        const boost::filesystem::path program = folder.Write(c.fileName, "#!/bin/sh\nexit 7\n");
        boost::filesystem::permissions(program, boost::filesystem::perms(0755));
        // The child moves into the folder so that the relative path resolves. It exits 2 if chdir
        // fails or RelaunchProduct returns, so only the script can produce 7.
        EXPECT_EXIT(
            {
                if (chdir(folder.Path("").c_str()) == 0)
                    RelaunchProduct({c.argument});
                std::exit(2);
            },
            ::testing::ExitedWithCode(7), "")
            << c.argument;
    }
}

TEST(RelaunchProductTest, ExitsWithStatusOneWhenNothingCanBeExecuted)
{
    EXPECT_EXIT(RelaunchProduct({"", "a"}), ::testing::ExitedWithCode(1), "");
    // A path made only of a quote pair becomes empty once the pair is removed.
    EXPECT_EXIT(RelaunchProduct({"\"\""}), ::testing::ExitedWithCode(1), "");
    // Only one pair is removed, which leaves "\"/bin/sh\"", a path that does not exist.
    EXPECT_EXIT(RelaunchProduct({"\"\"/bin/sh\"\"", "-c", "exit 0"}), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(RelaunchProduct({"/nonexistent/program"}), ::testing::ExitedWithCode(1), "");
    // An empty list gives no program at all.
    EXPECT_EXIT(RelaunchProduct({}), ::testing::ExitedWithCode(1), "");
}
} // namespace
