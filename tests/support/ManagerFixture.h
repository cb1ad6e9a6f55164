#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/Files.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempFolder.h"
#include "updatemanager/src/UpdateManager.h"

namespace Velmora::Testing
{
namespace fs = boost::filesystem;
using UpdateManager::ProductKey;
using Manager = UpdateManager::UpdateManager;

void WriteFile(const fs::path& file, const std::string& content);
// Every entry under the folder with its size (folders as -1), for before/after comparisons.
std::vector<std::string> Listing(const fs::path& folder);
// Bytes that differ from one position to the next, so that a misplaced resume shows.
std::string InstallerBytes(std::size_t size);

// One release of a product as the resource server publishes it.
struct Release
{
    std::string sku = "ABC";
    std::string name = "Product";
    std::string version = "2.0";
    std::string fileName = "Product.dmg";
    std::string content = InstallerBytes(60000);
    std::string permalink; // empty: the server's URL of fileName
    std::string extraJson; // more members of the resource entry, each followed by a comma
    bool withChecksum = true;
};

// The resource server and the installer files behind it, on loopback.
class ReleaseServer
{
public:
    ReleaseServer();

    // The server string given to the manager (no scheme).
    std::string Host() const { return mServer.HostPort(); }
    LoopbackHttpServer& Http() { return mServer; }

    // Answers the product's "latest" request with the release and serves its file
    // (with Range support) under /files/. faults apply to the file's answers.
    void Publish(const Release& release, HttpReply faults = {});
    // Serves a published file again with other faults.
    void ServeWith(const std::string& fileName, HttpReply faults);
    // The URL of a file served by Publish.
    std::string FileUrl(const std::string& fileName) const { return mServer.Url("/files/" + fileName); }

private:
    TempFolder mFiles;
    LoopbackHttpServer mServer;
};

// Records what a manager sends: one line per event in a single sequence
// ("changed ABC", "list", "done ABC 100", "installed ABC yes"), and the progress
// values of running downloads apart, since their number depends on the transfer.
class EventRecorder : public IEventListener<UpdateManager::ProductListChangedEvent>,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      public IEventListener<UpdateManager::DownloadProgressEvent>,
                      public IEventListener<UpdateManager::InstallFinishedEvent>
{
public:
    explicit EventRecorder(Manager& manager);
    ~EventRecorder() override;

    void notify(const UpdateManager::ProductListChangedEvent& event) override;
    void notify(const UpdateManager::ProductChangedEvent& event) override;
    void notify(const UpdateManager::DownloadProgressEvent& event) override;
    void notify(const UpdateManager::InstallFinishedEvent& event) override;

    std::vector<std::string> mEvents;
    std::vector<double> mProgress;
    // Called after a ProductChangedEvent is recorded, as a client reacting to it would.
    std::function<void(const ProductKey&)> mOnChanged;

private:
    Manager& mManager;
};

// Drives the manager as the updater window does, every 50 ms, until done() holds.
// The guard only ends a test that would otherwise hang.
bool DriveUntil(Manager& manager, const std::function<bool()>& done,
                std::chrono::seconds guard = std::chrono::seconds(60));

// How many log messages are exactly the text.
std::size_t CountMessages(const std::vector<std::string>& messages, const std::string& text);
// The expected messages appear in this order among the others.
bool InOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected);

UpdateManager::UpdateStatus StatusOf(const Manager& manager, const ProductKey& key);
} // namespace Velmora::Testing
