#include "basictools/logger/CLogFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/support/Files.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

namespace fs = boost::filesystem;
using Velmora::Testing::ReadFile;
using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::TempFolder;

namespace
{
int OpenFolder(const fs::path& folder)
{
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

mode_t Mode(const fs::path& path)
{
    struct stat info;
    EXPECT_EQ(0, ::lstat(path.c_str(), &info)) << path;
    return info.st_mode & 07777;
}

TEST(CLogFileTest, PassingTheLimitKeepsOneOlderFile)
{
    TempFolder folder;
    std::string error;
    auto file = CLogFile::Open(OpenFolder(folder.Path("")), "run.log", 100, &error);
    ASSERT_TRUE(file) << error;
    for (char fill : {'a', 'b', 'c', 'd', 'e'})
        ASSERT_TRUE(file->Append(std::string(39, fill) + '\n'));

    // 40-byte lines in 100-byte files: two a file, the oldest pair gone.
    EXPECT_EQ(ReadFile(folder.Path("run.log")), std::string(39, 'e') + '\n');
    EXPECT_EQ(ReadFile(folder.Path("run.log.1")), std::string(39, 'c') + '\n' + std::string(39, 'd') + '\n');
    EXPECT_FALSE(fs::exists(folder.Path("run.log.2")));
    EXPECT_EQ(Mode(folder.Path("run.log")), 0600);
}

// Another process rotated the file we hold: we go on in the new file, and the older
// one it kept is not replaced by the new one.
TEST(CLogFileTest, RotationByAnotherWriterIsNotRepeated)
{
    TempFolder folder;
    std::string error;
    auto first = CLogFile::Open(OpenFolder(folder.Path("")), "run.log", 100, &error);
    auto second = CLogFile::Open(OpenFolder(folder.Path("")), "run.log", 100, &error);
    ASSERT_TRUE(first && second) << error;
    ASSERT_TRUE(first->Append(std::string(59, '1') + '\n'));
    ASSERT_TRUE(second->Append(std::string(59, '2') + '\n')); // rotates
    ASSERT_TRUE(first->Append(std::string(59, '3') + '\n'));  // its file is run.log.1 now

    EXPECT_EQ(ReadFile(folder.Path("run.log.1")), std::string(59, '1') + '\n');
    EXPECT_EQ(ReadFile(folder.Path("run.log")), std::string(59, '2') + '\n' + std::string(59, '3') + '\n');
}

TEST(CLogFileTest, ExistingFileIsMadePrivate)
{
    TempFolder folder;
    folder.Write("run.log", "earlier\n");
    fs::permissions(folder.Path("run.log"), fs::perms(0644));
    std::string error;
    auto file = CLogFile::Open(OpenFolder(folder.Path("")), "run.log", 1000, &error);
    ASSERT_TRUE(file) << error;
    ASSERT_TRUE(file->Append("later\n"));
    EXPECT_EQ(ReadFile(folder.Path("run.log")), "earlier\nlater\n");
    EXPECT_EQ(Mode(folder.Path("run.log")), 0600);
}

// What stands in the file's place is never written through, nor waited on.
TEST(CLogFileTest, RefusesWhatIsNotARegularFile)
{
    TempFolder folder;
    folder.Write("target", "untouched");
    fs::create_symlink(folder.Path("target"), folder.Path("link.log"));
    ASSERT_EQ(0, ::mkfifo(folder.Path("pipe.log").c_str(), 0600));
    fs::create_directory(folder.Path("folder.log"));
    for (const char* name : {"link.log", "pipe.log", "folder.log"})
    {
        std::string error;
        EXPECT_FALSE(CLogFile::Open(OpenFolder(folder.Path("")), name, 1000, &error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
    EXPECT_EQ(ReadFile(folder.Path("target")), "untouched");
}

// Rotation does not follow a link put in the place of the older file.
TEST(CLogFileTest, RotationReplacesALinkNotItsTarget)
{
    TempFolder folder;
    folder.Write("target", "untouched");
    fs::create_symlink(folder.Path("target"), folder.Path("run.log.1"));
    std::string error;
    auto file = CLogFile::Open(OpenFolder(folder.Path("")), "run.log", 10, &error);
    ASSERT_TRUE(file) << error;
    ASSERT_TRUE(file->Append("first line\n"));
    ASSERT_TRUE(file->Append("second line\n"));
    EXPECT_EQ(ReadFile(folder.Path("target")), "untouched");
    EXPECT_EQ(ReadFile(folder.Path("run.log.1")), "first line\n");
    EXPECT_FALSE(fs::is_symlink(folder.Path("run.log.1")));
}

TEST(CLogFileTest, UserLogFileIsUnderTheStateHome)
{
    TempFolder folder;
    {
        ScopedEnvironment state("XDG_STATE_HOME", folder.Path("state").string());
        EXPECT_EQ(UserLogFilePath(), folder.Path("state/updater/updater.log"));
    }
    ScopedEnvironment home("HOME", folder.Path("home").string());
    for (const std::optional<std::string>& state :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/state")})
    {
        std::optional<ScopedEnvironment> setting;
        if (state)
            setting.emplace("XDG_STATE_HOME", *state);
        else
            setting.emplace("XDG_STATE_HOME", std::nullopt);
        EXPECT_EQ(UserLogFilePath(), folder.Path("home/.local/state/updater/updater.log")) << state.value_or("unset");
    }
}

TEST(CLogFileTest, UserLogFileAndItsFoldersArePrivate)
{
    TempFolder folder;
    ScopedEnvironment state("XDG_STATE_HOME", folder.Path("a/state").string());
    std::string error;
    auto file = OpenUserLogFile(&error);
    ASSERT_TRUE(file) << error;
    ASSERT_TRUE(file->Append("line\n"));
    EXPECT_EQ(ReadFile(folder.Path("a/state/updater/updater.log")), "line\n");
    EXPECT_EQ(Mode(folder.Path("a")), 0700);
    EXPECT_EQ(Mode(folder.Path("a/state/updater")), 0700);
    EXPECT_EQ(Mode(folder.Path("a/state/updater/updater.log")), 0600);
}

// A link in the place of the "updater" folder is not followed: the log would land where
// whoever made the link chose.
TEST(CLogFileTest, UserLogFolderIsNotReachedThroughALink)
{
    TempFolder folder;
    fs::create_directories(folder.Path("state"));
    fs::create_directories(folder.Path("elsewhere"));
    fs::create_directory_symlink(folder.Path("elsewhere"), folder.Path("state/updater"));
    ScopedEnvironment state("XDG_STATE_HOME", folder.Path("state").string());
    std::string error;
    EXPECT_FALSE(OpenUserLogFile(&error));
    EXPECT_NE(error.find("state/updater"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(folder.Path("elsewhere")));
}

struct RedactionCase
{
    std::string text;
    std::string redacted;
};

class RedactSecretsTest : public ::testing::TestWithParam<RedactionCase>
{
};

TEST_P(RedactSecretsTest, LeavesNoSecret)
{
    EXPECT_EQ(RedactSecrets(GetParam().text), GetParam().redacted);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RedactSecretsTest,
    ::testing::Values(
        RedactionCase{"HttpDownload Start http://alice:s3cret@host:8080/a.dmg -> \"/tmp/a.dmg\"",
                      "HttpDownload Start http://***@host:8080/a.dmg -> \"/tmp/a.dmg\""},
        RedactionCase{"Error connecting to https://tok3n@host/x: refused",
                      "Error connecting to https://***@host/x: refused"},
        RedactionCase{"two http://a:b@h1/ and ftp://c:d@h2", "two http://***@h1/ and ftp://***@h2"},
        RedactionCase{"password with @ in it http://a:p@ss@h/", "password with @ in it http://***@h/"},
        RedactionCase{"with server alice:pa55@127.0.0.1:8080 (retry)", "with server ***@127.0.0.1:8080 (retry)"},
        RedactionCase{"\"alice:pa55@host/path\"", "\"***@host/path\""},
        RedactionCase{"GET /latest?access_token=abc123&sku=X", "GET /latest?access_token=***&sku=X"},
        RedactionCase{"token: \"abc\" password=hunter2; SECRET=x", "token: \"***\" password=***; SECRET=***"},
        RedactionCase{"Authorization: Basic YWxpY2U6czNjcmV0\nnext", "Authorization: ***\nnext"},
        RedactionCase{"Launch download for Demo (soft/X) from http://host/a.dmg",
                      "Launch download for Demo (soft/X) from http://host/a.dmg"},
        RedactionCase{"refused: the request carries no authorization", "refused: the request carries no authorization"},
        RedactionCase{"mail user@host and time 12:30", "mail user@host and time 12:30"}));
} // namespace
