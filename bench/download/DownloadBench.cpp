// One timed operation per process, so that run.sh can compare it with curl and md5sum:
//   download_bench download URL FILE [MD5 [SHA256]]   runs a download job to its end; with
//                                                     SHA256 the file must also have it
//   download_bench checksum FILE                      computes the file's MD5
//   download_bench sha256 FILE                        computes the file's SHA-256
//   download_bench signature COUNT                    checks a release signature COUNT times
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "tools/publish/ReleaseSigner.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/ReleaseTrust.h"

using namespace Velmora::UpdateManager;

namespace
{
long PeakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int Download(const std::string& url, const std::string& file, const std::string& md5, const std::string& sha256)
{
    const long baseline = PeakResidentKiB();
    const auto start = std::chrono::steady_clock::now();
    int state = 0;
    {
        DownloaderBackgrounder job("bench");
        job.StartDownload({url, file, md5, 0, 0, sha256});
        // The transfer runs on the job's worker: wait for it to reach a final state.
        while (!job.HasStopped())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state = job.GetState();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::cout << "seconds=" << elapsed.count() << " state=" << state << " peak_rss_kib=" << PeakResidentKiB()
              << " baseline_rss_kib=" << baseline << "\n";
    return state == DownloaderBackgrounder::kCompleted ? 0 : 1;
}

int Checksum(const std::string& file)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string md5 = Check::ComputeChecksum(file);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::cout << "seconds=" << elapsed.count() << " md5=" << md5 << "\n";
    return md5.empty() ? 1 : 0;
}
int Sha256(const std::string& file)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string sha256 = Check::ComputeSha256(file);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::cout << "seconds=" << elapsed.count() << " sha256=" << sha256 << "\n";
    return sha256.empty() ? 1 : 0;
}

// The check made before a signed release is downloaded, with a fresh key.
int Signature(int count)
{
    const boost::filesystem::path folder =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("bench-keys-%%%%%%%%");
    const std::string key = Velmora::Publish::GenerateReleaseKeys(folder);
    ProductDescription description;
    description.type = "soft";
    description.sku = "BENCH";
    description.version = "2.0";
    description.size = 1073741824;
    description.sha256 = std::string(64, 'a');
    description.signature = Velmora::Publish::ReleaseSigner(folder / Velmora::Publish::kPrivateKeyFile)
                                .Sign(ReleaseStatement({"soft", "BENCH", "mac", "2.0", description.size,
                                                        description.sha256}));
    boost::filesystem::remove_all(folder);
    const ReleaseTrust trust = ReleaseTrust::Load(key, "");

    int accepted = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        accepted += trust.Verify(description, "mac").accepted ? 1 : 0;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::cout << "seconds=" << elapsed.count() << " per_check_us=" << elapsed.count() / count * 1e6
              << " accepted=" << accepted << "/" << count << "\n";
    return accepted == count ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "download" && argc >= 4 && argc <= 6)
        return Download(argv[2], argv[3], argc >= 5 ? argv[4] : "", argc == 6 ? argv[5] : "");
    if (mode == "checksum" && argc == 3)
        return Checksum(argv[2]);
    if (mode == "sha256" && argc == 3)
        return Sha256(argv[2]);
    if (mode == "signature" && argc == 3)
        return Signature(std::max(1, std::atoi(argv[2])));
    std::cerr << "usage: download_bench download URL FILE [MD5 [SHA256]] | checksum FILE | sha256 FILE"
                 " | signature COUNT\n";
    return 2;
}
