// One timed operation per process, so that run.sh can compare it with curl and md5sum:
//   download_bench download URL FILE [MD5 [SHA256]]   runs a download job to its end; with
//                                                     SHA256 the file must also have it
//   download_bench checksum FILE                      computes the file's MD5
//   download_bench sha256 FILE                        computes the file's SHA-256
//   download_bench signature COUNT                    checks a release signature COUNT times
//   download_bench engines                            times the MD5 and SHA-256 implementations
//                                                     at hand over 1 GiB in memory
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/MD5Engine.h>
#include <boost/filesystem.hpp>

#include "basictools/Digest.h"
#include "tools/publish/ReleaseSigner.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/ReleaseTrust.h"

using namespace Velmora::UpdateManager;
using Velmora::Digest;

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
    const std::string md5 = Check::ComputeDigest(file, Velmora::Digest::Algorithm::kMd5);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::cout << "seconds=" << elapsed.count() << " md5=" << md5 << "\n";
    return md5.empty() ? 1 : 0;
}

int Sha256(const std::string& file)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string sha256 = Check::ComputeDigest(file, Velmora::Digest::Algorithm::kSha256);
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
    description.signature =
        Velmora::Publish::ReleaseSigner(folder / Velmora::Publish::kPrivateKeyFile)
            .Sign(ReleaseStatement({"soft", "BENCH", "mac", "2.0", description.size, description.sha256}));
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

double CpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Feeds 1 GiB, as 8192 passes over the same 128 KiB block (cache-warm, like a block just
// received), to each implementation; prints the speed and the digest.
int Engines()
{
    std::vector<char> block(128 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7 % 251);
    const int passes = 8192;
    const auto time = [&](const std::string& name, const std::function<void(const char*, std::size_t)>& update,
                          const std::function<std::string()>& finish) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = CpuSeconds();
        for (int i = 0; i < passes; ++i)
            update(block.data(), block.size());
        const std::string digest = finish();
        const double cpu = CpuSeconds() - cpuStart;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        const double megabytes = passes * block.size() / 1e6;
        std::printf("  %-32s %7.1f MB/s wall  %7.1f MB/s cpu  %s\n", name.c_str(), megabytes / elapsed.count(),
                    megabytes / cpu, digest.c_str());
    };
    Poco::MD5Engine poco;
    time(
        "POCO MD5Engine", [&](const char* data, std::size_t size) { poco.update(data, size); },
        [&] { return Poco::DigestEngine::digestToHex(poco.digest()); });
    Digest openssl(Digest::Algorithm::kMd5);
    time(
        "OpenSSL (libcrypto EVP) MD5", [&](const char* data, std::size_t size) { openssl.Update(data, size); },
        [&] { return openssl.HexDigest(); });
    Digest sha256(Digest::Algorithm::kSha256);
    time(
        "OpenSSL (libcrypto EVP) SHA-256", [&](const char* data, std::size_t size) { sha256.Update(data, size); },
        [&] { return sha256.HexDigest(); });
    return 0;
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
    if (mode == "engines" && argc == 2)
        return Engines();
    std::cerr << "usage: download_bench download URL FILE [MD5 [SHA256]] | checksum FILE | sha256 FILE"
                 " | signature COUNT | engines\n";
    return 2;
}
