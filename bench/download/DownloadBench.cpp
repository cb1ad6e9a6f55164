// One timed operation per process, so that run.sh can compare it with curl and md5sum:
//   download_bench download URL FILE [MD5]   runs a download job to its end
//   download_bench checksum FILE             computes the file's MD5
//   download_bench engines                   times the MD5 implementations at hand over 1 GiB in memory
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/MD5Engine.h>

#include "basictools/Digest.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Downloader.h"

using Velmora::Digest;
using Velmora::UpdateManager::Check;
using Velmora::UpdateManager::DownloaderBackgrounder;

namespace
{
long PeakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int Download(const std::string& url, const std::string& file, const std::string& md5)
{
    const long baseline = PeakResidentKiB();
    const auto start = std::chrono::steady_clock::now();
    int state = 0;
    {
        DownloaderBackgrounder job("bench");
        job.StartDownload({url, file, md5, 0, 0});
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
        std::printf("  %-28s %7.1f MB/s wall  %7.1f MB/s cpu  %s\n", name.c_str(), megabytes / elapsed.count(),
                    megabytes / cpu, digest.c_str());
    };
    Poco::MD5Engine poco;
    time("POCO MD5Engine", [&](const char* data, std::size_t size) { poco.update(data, size); },
         [&] { return Poco::DigestEngine::digestToHex(poco.digest()); });
    Digest openssl(Digest::Algorithm::kMd5);
    time("OpenSSL (libcrypto EVP) MD5", [&](const char* data, std::size_t size) { openssl.Update(data, size); },
         [&] { return openssl.HexDigest(); });
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "download" && (argc == 4 || argc == 5))
        return Download(argv[2], argv[3], argc == 5 ? argv[4] : "");
    if (mode == "checksum" && argc == 3)
        return Checksum(argv[2]);
    if (mode == "engines" && argc == 2)
        return Engines();
    std::cerr << "usage: download_bench download URL FILE [MD5] | checksum FILE | engines\n";
    return 2;
}
