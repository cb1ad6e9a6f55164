// One timed operation per process, so that run.sh can compare it with curl and md5sum:
//   download_bench download URL FILE [MD5]   runs a download job to its end
//   download_bench checksum FILE             computes the file's MD5
#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Downloader.h"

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
} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "download" && (argc == 4 || argc == 5))
        return Download(argv[2], argv[3], argc == 5 ? argv[4] : "");
    if (mode == "checksum" && argc == 3)
        return Checksum(argv[2]);
    std::cerr << "usage: download_bench download URL FILE [MD5] | checksum FILE\n";
    return 2;
}
