// One privileged install round trip: Installer::ExecuteWithPriviledges on a package in an
// attached volume (authorization, blessing, the request to the helper and the package
// installer it runs), against the package installer run directly on the same package,
// and against a plain copy of the payload ("cp -R" then "sync -f" of the copy, the bytes
// made durable as an install must). Runs as root on a temporary platform root; prints
// the first round (which starts the helper), the median of the others, and the medians
// of the direct runs and of the copies with the ratios.
//   install_bench [ROUNDS] [SIZE_MIB]   (11 rounds of a 1 MiB package by default)
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "platform/archive/DiskImage.h"
#include "platform/archive/Package.h"
#include "platform/authorization/HelperInstallation.h"
#include "platform/helper/HelperProtocol.h"
#include "platform/system/PlatformPaths.h"
#include "updatemanager/src/resources/Command.h"
#include "updatemanager/src/resources/Installer.h"

namespace fs = boost::filesystem;
using Velmora::UpdateManager::Command;
using Velmora::UpdateManager::Installer;
namespace Platform = Velmora::Platform;
namespace HelperProtocol = Velmora::HelperProtocol;

namespace
{
using Seconds = std::chrono::duration<double>;

// Each measure starts with nothing left to write out, so that what an earlier one left
// in the page cache is not charged to it.
template <typename Operation>
double Timed(Operation operation)
{
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    if (!operation())
    {
        std::cerr << "install_bench: the round failed\n";
        std::exit(1);
    }
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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
    const fs::path mountPoint = Platform::VolumesFolder() / "updatemanager";
    if (!Platform::Package::Build(work / "payload", package, &error) ||
        !Platform::DiskImage::Create(package.parent_path(), work / "Product.dmg", &error) ||
        !Platform::DiskImage::Attach(work / "Product.dmg", mountPoint, &error))
    {
        std::cerr << "install_bench: " << error << '\n';
        return 1;
    }
    const std::string attached = (mountPoint / "Product.pkg").string();

    const Installer installer;
    std::vector<double> helper;
    std::vector<double> direct;
    std::vector<double> copied;
    const fs::path copy = work / "copy";
    for (int round = 0; round < rounds; ++round)
    {
        helper.push_back(
            Timed([&] { return installer.ExecuteWithPriviledges(HelperProtocol::kInstallerCommand + attached); }));
        direct.push_back(Timed([&] {
            return Command(Platform::InstallerPath())
                       .Arg("-verboseR")
                       .Arg("-target")
                       .Arg("/")
                       .Arg("-pkg")
                       .Arg(attached)
                       .Run() == 0;
        }));
        copied.push_back(Timed([&] {
            fs::remove_all(copy);
            return Command("/bin/cp").Arg("-R").Arg((work / "payload").string()).Arg(copy.string()).Run() == 0 &&
                   Command("/bin/sync").Arg("-f").Arg(copy.string()).Run() == 0;
        }));
    }
    StopHelper();
    Platform::DiskImage::Detach(mountPoint, &error);
    fs::remove_all(work);

    const double first = helper.front();
    helper.erase(helper.begin());
    const double warm = Median(helper);
    const double reference = Median(direct);
    const double plainCopy = Median(copied);
    std::cout << "privileged install round trip, " << rounds << " rounds of a " << sizeMib << " MiB package:\n"
              << "  first round (starts the helper): " << first << " s\n"
              << "  median of the others:            " << warm << " s\n"
              << "  installer run directly (median): " << reference << " s\n"
              << "  ratio (round trip / direct):     " << warm / reference << '\n'
              << "  cp -R + sync -f (median):        " << plainCopy << " s\n"
              << "  ratio (direct / copy):           " << reference / plainCopy << '\n';
    return 0;
}
