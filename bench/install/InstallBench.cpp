// The root side's cost of a silent install of a disk image, as root on a temporary
// platform root:
// - the privileged install round trip: Installer::InstallImageWithPrivileges on the
//   image (authorization, blessing, the request to the helper, which copies and hashes
//   the image, checks and attaches its copy and runs the package installer), against
//   the same install without the helper and its copy (the image attached, its package
//   installed, the volume detached, run directly), against the package installer run
//   directly on the same package in an attached volume, and against a plain copy of
//   the payload ("cp -R" then "sync -f" of the copy, the bytes made durable as an
//   install must);
// - root's copy-and-hash of the image alone (StagedImage::Copy into the helper's
//   staging folder, the step that keeps what root installs out of the user's reach),
//   against "sha256sum" of the same image; installs had no such copy before.
// Prints the first round trip (which starts the helper), the median of the others, the
// medians of every other measure with the ratios, and the load average before and after.
//   install_bench [ROUNDS] [SIZE_MIB]   (11 rounds of a 1 MiB package by default)
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "platform/archive/DiskImage.h"
#include "platform/archive/Package.h"
#include "platform/authorization/HelperInstallation.h"
#include "platform/helper/StagedImage.h"
#include "platform/system/FileDescriptor.h"
#include "platform/system/PlatformPaths.h"
#include "updatemanager/src/resources/Command.h"
#include "updatemanager/src/resources/Installer.h"

namespace fs = boost::filesystem;
using Velmora::UpdateManager::Command;
using Velmora::UpdateManager::Installer;
namespace Platform = Velmora::Platform;
using Velmora::Helper::StagedImage;
using Velmora::Platform::FileDescriptor;

namespace
{
using Seconds = std::chrono::duration<double>;

// Each measure starts with nothing left to write out, so that what an earlier one left
// in the page cache is not charged to it. Throws when the operation fails.
template <typename Operation>
double Timed(Operation operation)
{
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    if (!operation())
        throw std::runtime_error("the round failed");
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The first field of "sha256sum FILE"'s output: the file's digest, empty when it failed.
std::string Sha256sum(const fs::path& file)
{
    // The file is ours, in a folder named by mkdtemp: nothing in its name needs quoting.
    FILE* output = ::popen(("/usr/bin/sha256sum '" + file.string() + "'").c_str(), "r");
    if (output == nullptr)
        return std::string();
    char digest[65] = {};
    const bool read = std::fread(digest, 1, 64, output) == 64;
    while (std::fgetc(output) != EOF)
    {
    }
    return ::pclose(output) == 0 && read ? digest : std::string();
}

std::string LoadAverage()
{
    double load[3] = {};
    if (::getloadavg(load, 3) != 3)
        return "unknown";
    return std::to_string(load[0]) + " " + std::to_string(load[1]) + " " + std::to_string(load[2]);
}

// The package installer run directly, as the helper runs it.
bool InstallPackage(const fs::path& package)
{
    return Command(Platform::InstallerPath())
               .Arg("-verboseR")
               .Arg("-target")
               .Arg("/")
               .Arg("-pkg")
               .Arg(package.string())
               .Run() == 0;
}

void StopHelper()
{
    long pid = -1;
    std::ifstream(Platform::HelperInstallation::PidFilePath().string()) >> pid;
    if (pid > 1)
        ::kill(static_cast<pid_t>(pid), SIGTERM);
}
} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 11;
    const int sizeMib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    if (::geteuid() != 0)
    {
        std::cerr << "install_bench: run it as root (the helper runs as root)\n";
        return 1;
    }
    const std::string loadBefore = LoadAverage();
    char pattern[] = "/tmp/install-bench.XXXXXX";
    const fs::path work = ::mkdtemp(pattern);
    fs::permissions(work, fs::perms(0755));
    const fs::path root = work / "root";
    fs::create_directories(root / "Volumes");
    ::setenv(Platform::kPlatformRootVariable, root.c_str(), 1);

    const fs::path payload = work / "payload" / "Applications" / "Product.app";
    fs::create_directories(payload);
    {
        // Bytes that do not compress, as a real product's mostly are not.
        std::ifstream random("/dev/urandom", std::ios::binary);
        std::ofstream data((payload / "data.bin").string(), std::ios::binary);
        std::string block(1024 * 1024, '\0');
        for (int i = 0; i < sizeMib; ++i)
        {
            random.read(block.data(), static_cast<std::streamsize>(block.size()));
            data.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    std::string error;
    const fs::path package = work / "image" / "Product.pkg";
    fs::create_directories(package.parent_path());
    const fs::path image = work / "Product.dmg";
    const fs::path mountPoint = Platform::VolumesFolder() / "updatemanager";
    if (!Platform::Package::Build(work / "payload", package, &error) ||
        !Platform::DiskImage::Create(package.parent_path(), image, &error) ||
        !Platform::DiskImage::Attach(image, mountPoint, &error))
    {
        std::cerr << "install_bench: " << error << '\n';
        return 1;
    }
    const fs::path attached = mountPoint / "Product.pkg";
    const std::string imageSha256 = Platform::HelperInstallation::FileDigest(image);
    const FileDescriptor imageFile(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    const FileDescriptor helperTools = Platform::HelperInstallation::OpenHelperToolsFolder(true, &error);
    if (imageSha256.empty() || !imageFile.Valid() || !helperTools.Valid())
    {
        std::cerr << "install_bench: cannot open the image or the helper tools folder " << error << '\n';
        return 1;
    }

    Installer installer;
    installer.SetURLAndFile(std::string(), image);
    installer.SetDownloadedSha256(imageSha256);
    std::vector<double> helper;
    std::vector<double> uncopied;
    std::vector<double> direct;
    std::vector<double> copied;
    std::vector<double> staged;
    std::vector<double> sha256sum;
    const fs::path copy = work / "copy";
    const fs::path directMountPoint = Platform::VolumesFolder() / "direct";
    bool measured = true;
    try
    {
        for (int round = 0; round < rounds; ++round)
        {
            helper.push_back(Timed([&] { return installer.InstallImageWithPrivileges(); }));
            uncopied.push_back(Timed([&] {
                const bool installed = Platform::DiskImage::Attach(image, directMountPoint, &error) &&
                                       InstallPackage(directMountPoint / "Product.pkg");
                return Platform::DiskImage::Detach(directMountPoint, &error) && installed;
            }));
            direct.push_back(Timed([&] { return InstallPackage(attached); }));
            copied.push_back(Timed([&] {
                fs::remove_all(copy);
                return Command("/bin/cp").Arg("-R").Arg((work / "payload").string()).Arg(copy.string()).Run() == 0 &&
                       Command("/bin/sync").Arg("-f").Arg(copy.string()).Run() == 0;
            }));
            // Root's copy is written as the helper writes it, not flushed, and removed
            // untimed: what writing it out costs the helper, when the system does so
            // before the install removes it, shows in the round trip.
            auto stagedCopy = std::make_unique<StagedImage>();
            staged.push_back(Timed([&] {
                return stagedCopy->Copy(helperTools.Get(), imageFile.Get(), &error) &&
                       stagedCopy->Sha256() == imageSha256;
            }));
            stagedCopy.reset();
            sha256sum.push_back(Timed([&] { return Sha256sum(image) == imageSha256; }));
        }
    }
    catch (const std::exception& failure)
    {
        std::cerr << "install_bench: " << failure.what() << '\n';
        measured = false;
    }
    StopHelper();
    Platform::DiskImage::Detach(mountPoint, &error);
    const double imageMib = static_cast<double>(fs::file_size(image)) / (1024 * 1024);
    fs::remove_all(work);
    if (!measured)
        return 1;

    const double first = helper.front();
    helper.erase(helper.begin());
    const double warm = Median(helper);
    const double withoutCopy = Median(uncopied);
    const double reference = Median(direct);
    const double plainCopy = Median(copied);
    const double copyAndHash = Median(staged);
    const double hashReference = Median(sha256sum);
    std::cout << "privileged install round trip, " << rounds << " rounds of a " << sizeMib << " MiB package in a "
              << imageMib << " MiB image:\n"
              << "  first round (starts the helper): " << first << " s\n"
              << "  median of the others:            " << warm << " s\n"
              << "  attach, installer, detach run directly, without root's copy (median): " << withoutCopy << " s\n"
              << "  ratio (round trip / without the copy): " << warm / withoutCopy << '\n'
              << "  installer run directly (median): " << reference << " s\n"
              << "  ratio (round trip / direct):     " << warm / reference << '\n'
              << "  cp -R + sync -f (median):        " << plainCopy << " s\n"
              << "  ratio (direct / copy):           " << reference / plainCopy << '\n'
              << "root's copy-and-hash of the image (part of the round trip; none before):\n"
              << "  StagedImage::Copy (median):      " << copyAndHash << " s\n"
              << "  sha256sum of the image (median): " << hashReference << " s\n"
              << "  ratio (copy-and-hash / sha256sum): " << copyAndHash / hashReference << '\n'
              << "  share of the round trip:         " << copyAndHash / warm << '\n'
              << "load average (1, 5, 15 min) before: " << loadBefore << ", after: " << LoadAverage() << '\n';
    return 0;
}
