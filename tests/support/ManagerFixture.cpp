/*
 * Test helpers for the update manager: file writing and sorted recursive listings, a deterministic
 * installer payload, and a loopback server that answers a product's "latest" query with a
 * one-entry JSON list and serves the installer file. It also has a recorder that subscribes to
 * four manager event kinds for its lifetime, and a loop that drives the manager's processing until
 * a condition holds.
 */
#include "tests/support/ManagerFixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/support/WaitFor.h"
#include "updatemanager/src/resources/Check.h"

namespace Velmora::Testing
{
using namespace Velmora::UpdateManager;

void WriteFile(const fs::path& file, const std::string& content)
{
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> Listing(const fs::path& folder)
{
    std::vector<std::string> entries;
    // Walks every depth; the sort afterwards makes the result independent of iteration order, so
    // two listings compare line by line.
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
    {
        const bool isFile = fs::is_regular_file(it->path());
        // Anything but a regular file reports -1 instead of a size, so a folder appears as, say,
        // "/tmp/x/sub -1".
        entries.push_back(it->path().string() + " " +
                          std::to_string(isFile ? static_cast<long long>(fs::file_size(it->path())) : -1));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string InstallerBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

ReleaseServer::ReleaseServer() = default;

void ReleaseServer::Publish(const Release& release, HttpReply faults)
{
    const fs::path file = mFiles.Path(release.fileName);
    // The file is written first because the checksum below is computed from it on disk.
    WriteFile(file, release.content);
    std::ostringstream entry;
    // extraJson goes right before "size" with no separator of its own; an empty permalink falls
    // back to the served file's URL, and withChecksum false leaves the checksum an empty string.
    entry << "{\"product_sku\": \"" << release.sku << "\", \"name\": \"" << release.name << "\", "
          << "\"permalink\": \"" << (release.permalink.empty() ? FileUrl(release.fileName) : release.permalink)
          << "\", \"version\": \"" << release.version << "\", \"resources_site_link\": \"http://example.invalid/\", "
          << release.extraJson << "\"size\": " << release.content.size() << ", \"checksum\": \""
          << (release.withChecksum ? Check::ComputeDigest(file, Velmora::Digest::Algorithm::kMd5) : std::string())
          << "\"}";
    HttpReply answer;
    answer.body = "{\"total\": 1, \"resources\": [" + entry.str() + "]}";
    answer.headers = {{"Content-Type", "application/json"}};
    mServer.Script("/api/resources/soft/" + release.sku + "/mac/latest", answer);
    mServer.ServeFile("/files/" + release.fileName, file, faults);
}

void ReleaseServer::ServeWith(const std::string& fileName, HttpReply faults)
{
    mServer.ServeFile("/files/" + fileName, mFiles.Path(fileName), faults);
}

EventRecorder::EventRecorder(Manager& manager) : mManager(manager)
{
    // Each cast selects one base, so each event kind gets its own registration of this object.
    manager.AddListener(static_cast<IEventListener<ProductListChangedEvent>*>(this));
    manager.AddListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
    manager.AddListener(static_cast<IEventListener<DownloadProgressEvent>*>(this));
    manager.AddListener(static_cast<IEventListener<InstallFinishedEvent>*>(this));
}

EventRecorder::~EventRecorder()
{
    // Undoes the same four registrations the constructor made.
    mManager.RemoveListener(static_cast<IEventListener<ProductListChangedEvent>*>(this));
    mManager.RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
    mManager.RemoveListener(static_cast<IEventListener<DownloadProgressEvent>*>(this));
    mManager.RemoveListener(static_cast<IEventListener<InstallFinishedEvent>*>(this));
}

void EventRecorder::notify(const ProductListChangedEvent&)
{
    mEvents.push_back("list");
}

void EventRecorder::notify(const ProductChangedEvent& event)
{
    mEvents.push_back("changed " + event.product.first);
    // The line is recorded before the callback runs, so events the callback causes follow it in
    // mEvents.
    if (mOnChanged)
        mOnChanged(event.product);
}

void EventRecorder::notify(const DownloadProgressEvent& event)
{
    if (!event.finished)
    {
        mProgress.push_back(event.progress);
        return;
    }
    std::ostringstream line;
    // A finished download becomes one line carrying its final progress value, such as "done ABC
    // 100".
    line << "done " << event.product.first << " " << event.progress;
    mEvents.push_back(line.str());
}

void EventRecorder::notify(const InstallFinishedEvent& event)
{
    mEvents.push_back("installed " + event.product.first + (event.success ? " yes" : " no"));
}

bool DriveUntil(Manager& manager, const std::function<bool()>& done, std::chrono::seconds guard)
{
    return WaitFor(
        [&] {
            // Each poll runs both processing steps before done() is checked, every 50 ms until the
            // guard runs out.
            manager.ProcessState();
            manager.ProcessCompletedInstallers();
            return done();
        },
        guard, std::chrono::milliseconds(50));
}

std::size_t CountMessages(const std::vector<std::string>& messages, const std::string& text)
{
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), text));
}

bool InOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected)
{
    auto next = messages.begin();
    for (const std::string& message : expected)
    {
        // Searches resume after the previous match, so a repeated expected message needs as many
        // occurrences: {a, b, a} holds {a, a} but not {b, b}; an empty expected list always holds.
        next = std::find(next, messages.end(), message);
        if (next == messages.end())
            return false;
        ++next;
    }
    return true;
}

UpdateStatus StatusOf(const Manager& manager, const ProductKey& key)
{
    return manager.GetProduct(key).installer.GetStatus();
}
} // namespace Velmora::Testing
