// Every program answers --help with its usage and --version with the project's version,
// with nothing else around it: no display, no home, no platform root.
#include <gtest/gtest.h>

#include "tests/support/PlatformTestSupport.h"

using namespace Velmora::PlatformTesting;

namespace
{
struct Program
{
    const char* name;
    std::string path;
    // A command line the program refuses with its usage, and the status it ends with then.
    std::vector<std::string> refused;
    int refusedStatus;
};

const std::vector<std::string> kBareEnvironment = {"PATH=/usr/bin:/bin"};

ProgramResult Start(const Program& program, const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = {program.path};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram(command, kBareEnvironment);
}

class ProgramConventionsTest : public ::testing::TestWithParam<Program>
{
};

TEST_P(ProgramConventionsTest, HelpPrintsTheUsageTheProgramRefusesWith)
{
    const ProgramResult help = Start(GetParam(), {"--help"});
    EXPECT_EQ(0, help.status) << help.errors;
    EXPECT_EQ("", help.errors);
    EXPECT_NE(std::string::npos, help.output.find(std::string("sage: ") + GetParam().name + " ")) << help.output;

    // The same text the program gives with a command line it refuses (on either stream).
    const ProgramResult refused = Start(GetParam(), GetParam().refused);
    EXPECT_EQ(GetParam().refusedStatus, refused.status);
    EXPECT_NE(std::string::npos, (refused.output + refused.errors).find(help.output)) << refused.errors;
}

TEST_P(ProgramConventionsTest, VersionPrintsTheProjectVersion)
{
    const ProgramResult version = Start(GetParam(), {"--version"});
    EXPECT_EQ(0, version.status) << version.errors;
    EXPECT_EQ(std::string(GetParam().name) + " " + UPDATER_VERSION + "\n", version.output);
    EXPECT_EQ("", version.errors);
}

// Only alone do the two words ask for help or the version; with other arguments the
// program reads them as part of its own command line, here one it refuses.
TEST_P(ProgramConventionsTest, AmongOtherArgumentsTheWordsAreTheProgramsToRead)
{
    std::vector<std::string> arguments = GetParam().refused;
    arguments.insert(arguments.begin(), "--help");
    EXPECT_EQ(GetParam().refusedStatus, Start(GetParam(), arguments).status);
    arguments.front() = "--version";
    EXPECT_EQ(GetParam().refusedStatus, Start(GetParam(), arguments).status);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramConventionsTest,
                         ::testing::Values(Program{"updater", UPDATER_PROGRAM, {"--product-sku"}, 1},
                                           Program{"publish", PUBLISH_PROGRAM, {"--root"}, 2},
                                           Program{"UpdaterHelper", Tool("UpdaterHelper"), {"--idle-seconds", "0"}, 2},
                                           Program{"hdiutil", Tool("hdiutil"), {"detach"}, 2},
                                           Program{"installer", Tool("installer"), {"-pkg"}, 2},
                                           Program{"open", Tool("open"), {"-W"}, 2},
                                           Program{"pkgbuild", Tool("pkgbuild"), {"--root"}, 2},
                                           Program{"umount", Tool("umount"), {"-f"}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace
