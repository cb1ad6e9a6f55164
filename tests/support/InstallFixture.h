#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "platform/system/PlatformPaths.h"
#include "tests/support/Files.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitFor.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Command.h"
#include "updatemanager/src/resources/Installer.h"

namespace Velmora::Testing
{
namespace fs = boost::filesystem;

// A private platform root with the real tool programs and helper, a download folder,
// and a desktop opener (xdg-open, which the open tool calls) that notes every file it
// is given and waits until the test lets it go.
class InstallFixture : public ::testing::Test
{
protected:
    InstallFixture()
    {
        fs::create_directories(mRoot);
        fs::create_directories(mDownloads);
        fs::create_directories(mBin);
        std::ofstream(mOpener.string()) << "#!/bin/sh\n"
                                        << "printf '%s\\n' \"$1\" >> '" << mOpened.string() << "'\n"
                                        << "touch '" << mStarted.string() << "'\n"
                                        << "while [ ! -e '" << mRelease.string() << "' ]; do sleep 0.02; done\n";
        fs::permissions(mOpener, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
    }

    ~InstallFixture() override
    {
        ReleaseOpener();
        StopHelper();
    }

    fs::path Root(const std::string& fixedPath) const { return Platform::UnderPlatformRoot(fixedPath); }

    // Builds a package installing files (path relative to the target -> content).
    fs::path MakePackage(const fs::path& package, const std::map<std::string, std::string>& files)
    {
        const fs::path content = mTemp.Path("content-" + std::to_string(++mCounter));
        for (const auto& [path, text] : files)
        {
            fs::create_directories((content / path).parent_path());
            std::ofstream((content / path).string()) << text;
        }
        fs::create_directories(package.parent_path());
        EXPECT_EQ(UpdateManager::Command(Platform::PkgbuildPath())
                      .Arg("--root")
                      .Arg(content.string())
                      .Arg(package.string())
                      .Run(),
                  0);
        return package;
    }

    // Builds a disk image of the folder.
    fs::path MakeDiskImage(const fs::path& folder, const std::string& name)
    {
        const fs::path image = mDownloads / name;
        EXPECT_EQ(UpdateManager::Command(Platform::HdiutilPath())
                      .Arg("create")
                      .Arg("-srcfolder")
                      .Arg(folder.string())
                      .Arg(image.string())
                      .Run(),
                  0);
        return image;
    }

    // A disk image holding one package that installs the product's version file.
    fs::path MakeProductImage(const std::string& name)
    {
        const fs::path volume = mTemp.Path("volume-" + std::to_string(++mCounter));
        MakePackage(volume / "Product.pkg", {{kInstalledFile, "1.2.3"}});
        return MakeDiskImage(volume, name);
    }

    fs::path InstalledFile() const { return Root("/" + std::string(kInstalledFile)); }

    // An installer record as the manager hands it to the install thread, with the
    // SHA-256 its download would have computed.
    static std::unique_ptr<UpdateManager::Installer> MakeRecord(const fs::path& file, bool silent)
    {
        auto record =
            std::make_unique<UpdateManager::Installer>("http://127.0.0.1/Product", file, UpdateManager::kUnknown);
        boost::system::error_code error;
        if (fs::is_regular_file(file, error))
            record->SetDownloadedSha256(UpdateManager::Check::ComputeDigest(file, Velmora::Digest::Algorithm::kSha256));
        record->SetSilent(silent);
        record->SetStatus(UpdateManager::kInstallInProgress);
        return record;
    }

    bool VolumesEmpty() const
    {
        const fs::path volumes = Platform::VolumesFolder();
        return !fs::exists(volumes) || fs::is_empty(volumes);
    }

    // The files the desktop opener was given, in order.
    std::vector<std::string> Opened() const { return SplitLines(ReadFile(mOpened)); }

    void ReleaseOpener() { std::ofstream(mRelease.string()) << "go"; }

    // Waits until the opener has been started; false after a generous limit.
    bool WaitForOpener() const
    {
        return WaitFor([this] { return fs::exists(mStarted); }, std::chrono::seconds(20));
    }

    // From here on the programs use the real tools, but an umount that first runs the shell
    // lines given (its arguments are "$1" and "$2").
    void WrapUmount(const std::string& shellLines)
    {
        const fs::path real = Platform::ToolsFolder();
        const fs::path tools = mTemp.Path("tools");
        fs::create_directories(tools);
        for (const fs::directory_entry& tool : fs::directory_iterator(real))
            if (tool.path().filename() != "umount")
                fs::create_symlink(tool.path(), tools / tool.path().filename());
        std::ofstream((tools / "umount").string())
            << "#!/bin/sh\n"
            << shellLines << "\nexec '" << (real / "umount").string() << "' \"$@\"\n";
        fs::permissions(tools / "umount", fs::perms(0755));
        mTools.emplace(Platform::kPlatformToolsVariable, tools.string());
    }

    static constexpr const char* kInstalledFile = "Applications/Product.app/Contents/version.txt";

    TempFolder mTemp;
    const fs::path mRoot = mTemp.Path("root");
    const fs::path mDownloads = mTemp.Path("Downloads");
    const fs::path mBin = mTemp.Path("bin");
    const fs::path mOpener = mBin / "xdg-open";
    const fs::path mOpened = mTemp.Path("opened");
    const fs::path mStarted = mTemp.Path("opener-started");
    const fs::path mRelease = mTemp.Path("opener-release");
    ScopedEnvironment mRootVariable{Platform::kPlatformRootVariable, mRoot.string()};
    ScopedEnvironment mPath{"PATH",
                            mBin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    ScopedEnvironment mHelperIdle{"UPDATER_HELPER_IDLE_SECONDS", "10"};
    std::optional<ScopedEnvironment> mTools;

private:
    // Ends the helper that blessing started for this root, by the id it recorded.
    void StopHelper() const
    {
        const fs::path pidFile = Platform::SocketsFolder() / (std::string(Platform::kHelperLabel) + ".pid");
        const fs::path installed = Platform::PrivilegedHelperToolsFolder() / Platform::kHelperLabel;
        long pid = -1;
        if (!(std::ifstream(pidFile.string()) >> pid) || pid <= 1)
            return;
        const fs::path exe = "/proc/" + std::to_string(pid) + "/exe";
        boost::system::error_code error;
        if (fs::read_symlink(exe, error) != installed)
            return;
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        WaitFor([&] { return !fs::exists(exe, error); }, std::chrono::seconds(10));
    }

    int mCounter = 0;
};
} // namespace Velmora::Testing
