#pragma once

#include <map>
#include <string>

#include <boost/filesystem/path.hpp>

#include "basictools/eventsystem.h"
#include "updatemanager/src/ProductModel.h"
#include "updatemanager/src/UpdateManagerEvent.h"
#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/resources/ReleaseTrust.h"
#include "updatemanager/src/scanner/Scanner.h"

namespace Velmora::UpdateManager
{
// Host name of the production resource server.
extern const std::string kProdServer;

// Registry of products: refreshes their information from the resource server,
// evaluates their status, and drives their downloads and installs. Every call,
// and every event sent to listeners, happens on the one thread that drives it.
class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>,
                      public EventSource<InstallFinishedEvent>
{
public:
    using Products = std::map<ProductKey, ProductModel>;

    static const std::string kNativePlatform;

    // Listeners register with the source of their event type; these make
    // manager.AddListener(listener) pick the right one.
    using EventSource<ProductListChangedEvent>::AddListener;
    using EventSource<ProductChangedEvent>::AddListener;
    using EventSource<DownloadProgressEvent>::AddListener;
    using EventSource<InstallFinishedEvent>::AddListener;
    using EventSource<ProductListChangedEvent>::RemoveListener;
    using EventSource<ProductChangedEvent>::RemoveListener;
    using EventSource<DownloadProgressEvent>::RemoveListener;
    using EventSource<InstallFinishedEvent>::RemoveListener;

    // Trusts the release keys of this program (ReleaseTrust::ForThisProgram).
    UpdateManager(const std::string& scannerDefinition, const std::string& server, const std::string& platform);
    // Trusts the given release keys.
    UpdateManager(const std::string& scannerDefinition, const std::string& server, const std::string& platform,
                  ReleaseTrust releaseTrust);
    ~UpdateManager() override;

    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // Registry, product information refresh and status evaluation.
    void Init();
    void Update();
    void Update(const ProductKey& key);
    void Update(const std::string& sku, const std::string& type);
    void AddProduct(const ProductKey& key, const std::string& localVersion);
    void AddProduct(const std::string& sku, const std::string& type, const std::string& localVersion);
    void ProcessProductInfo(const std::map<ProductKey, std::string>& localVersions);
    void UpdateProductStatus(Products::iterator first, Products::iterator end);
    void UpdateProductStatus(Products::iterator product);
    // Throws std::out_of_range for a product that is not registered.
    const ProductModel& GetProduct(const ProductKey& key) const;
    const ProductModel& GetProduct(const std::string& sku, const std::string& type) const;
    const Products& GetProducts() const;
    void SetOnlineMode(bool online);
    bool SetDownloadDirectory(const std::string& directory);
    // Where downloads go until SetDownloadDirectory: "Downloads/" in the home folder; empty
    // when no home folder is known (nothing is downloaded then).
    static std::string DefaultDownloadDirectory();
    const std::string& GetDownloadDirectory() const { return mDownloadDirectory; }
    // An empty path when the URL names no usable file.
    boost::filesystem::path GetOutputFileFromUrl(const std::string& url) const;
    void LogData() const;

    // Download and install orchestration; call both Process operations regularly.
    void ProcessState();
    void ProcessCompletedInstallers();
    bool LaunchDownload(const ProductKey& key, bool restart);
    bool LaunchDownload(const std::string& sku, const std::string& type, bool restart);
    void LaunchDownload();
    bool StopDownload(const ProductKey& key, bool wait);
    bool StopDownload(const std::string& sku, const std::string& type, bool wait);
    bool CancelDownload(const ProductKey& key);
    bool CancelDownload(const std::string& sku, const std::string& type);
    bool IsDownloading(const ProductKey& key) const;
    bool IsDownloading(const std::string& sku, const std::string& type) const;
    bool LaunchInstall(const ProductKey& key, bool silent);
    bool LaunchInstall(const std::string& sku, const std::string& type, bool silent);

    // The version of the product as installed, read from its bundle by the program that
    // will start it again. A signed release that is not newer is refused before its
    // download: the maker's signature on an older release must not roll the product back.
    void SetInstalledVersion(const ProductKey& key, const std::string& version);

private:
    // Why the release may not be downloaded; empty when it may.
    std::string RefusalOf(const ProductKey& key, const ReleaseVerdict& verdict) const;

    Scanner mScanner;
    std::string mServer;
    Products mProducts;
    bool mOnlineMode;
    std::string mPlatform;
    std::string mDownloadDirectory;
    ReleaseTrust mReleaseTrust;
    std::map<ProductKey, std::string> mInstalledVersions;
};
} // namespace Velmora::UpdateManager
