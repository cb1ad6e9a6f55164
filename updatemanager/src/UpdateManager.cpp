/*
 * Keeps the registry of products, keyed by SKU and type, fills each entry's description from the
 * resource server and works out its installer's status. Update and AddProduct gather local
 * versions, from the scanner or the registry, and pass them to ProcessProductInfo, which creates
 * missing entries and refreshes descriptions. UpdateProductStatus then points each installer at
 * the file its permalink names in the download folder, applies the release trust verdict and
 * recomputes the status. Listeners hear of each new entry and, after each status pass, of the
 * whole list. Every installer path depends on the download folder, so changing the folder re-runs
 * the status pass.
 */
#include "updatemanager/src/UpdateManager.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/URI.h>
#include <boost/property_tree/ptree.hpp>

#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "updatemanager/src/HomeFolder.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/InstallThread.h"
#include "updatemanager/src/resources/ProductDescription.h"
#include "updatemanager/src/resources/ProductResources.h"

namespace Velmora::UpdateManager
{
const std::string kProdServer = "updates.velmora.example";
const std::string UpdateManager::kNativePlatform = "mac";

namespace
{
// While a download runs or can resume, or an install is queued or runs, the
// installer keeps the URL and file it works on.
bool KeepsItsFile(UpdateStatus status)
{
    // In these states UpdateProductStatus does not move the installer to a new permalink or file,
    // so a transfer or install in progress keeps its target.
    return status == kDownloadInProgress || status == kDownloadPaused || status == kInstallerStart ||
           status == kInstallInProgress;
}

// The last segment of the URL's path, percent-decoded; the query and the fragment (the
// token of a signed link) are no part of it. Empty unless that is a plain file name.
std::string FileNameOfUrl(const std::string& url)
{
    const std::string::size_type schemeEnd = url.find("://");
    const std::string::size_type pathStart =
        schemeEnd == std::string::npos ? 0 : url.find_first_of("/?#", schemeEnd + 3);
    if (pathStart == std::string::npos)
        return {};
    const std::string path = url.substr(pathStart, url.find_first_of("?#", pathStart) - pathStart);
    // The segment after the last '/', here "Setup%20App.dmg". A path ending in '/' gives an empty
    // segment and so an empty name. Without any '/', rfind returns npos and npos + 1 wraps to 0,
    // so the whole path is taken.
    const std::string segment = path.substr(path.rfind('/') + 1);
    std::string name;
    try
    {
        // Decoding gives "Setup App.dmg". A malformed escape makes Poco throw, and the URL then
        // names no file.
        Poco::URI::decode(segment, name);
    }
    catch (const Poco::Exception&)
    {
        return {};
    }
    // Decoding can bring back a '/' (from "%2F") or a control character, and "." or ".." would
    // name the folder itself or its parent, so any of these means no name.
    const bool plain = std::none_of(
        name.begin(), name.end(), [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    if (!plain || name == "." || name == "..")
        return {};
    return name;
}

void ApplyOsRule(ProductModel& product)
{
    // Only a product that needs an update is marked unsupported, so an up-to-date product or one
    // in the middle of a download keeps its state on an unsupported OS.
    if (product.installer.GetStatus() == kUpdateNeeded && !product.description.IsOsSupported())
        product.installer.SetStatus(kOsNotSupported);
}
} // namespace

UpdateManager::UpdateManager(const std::string& scannerDefinition, const std::string& server,
                             const std::string& platform)
    : UpdateManager(scannerDefinition, server, platform, ReleaseTrust::ForThisProgram())
{
}

UpdateManager::UpdateManager(const std::string& scannerDefinition, const std::string& server,
                             const std::string& platform, ReleaseTrust releaseTrust)
    : mScanner(boost::filesystem::path(scannerDefinition)),
      mServer(server),
      mOnlineMode(true),
      mPlatform(platform),
      mReleaseTrust(std::move(releaseTrust))
{
    // Construction goes on without a home folder. The empty download directory is checked again in
    // GetOutputFileFromUrl and LaunchDownload.
    Log()->buildLog(kManagerLogCategory, eLogInfo, " Initialize UpdateManager");
    mDownloadDirectory = DefaultDownloadDirectory();
    if (mDownloadDirectory.empty())
        Log()->buildLog(kManagerLogCategory, eLogError, " No download folder: HOME is unset or empty and the password",
                        " database names no home folder for user ", ::geteuid(), "; nothing can be downloaded");
}

std::string UpdateManager::DefaultDownloadDirectory()
{
    // An empty HOME counts as unset: it would put the downloads at the top of the file system.
    const std::optional<std::string> home = HomeFolder();
    // The trailing "Downloads/" keeps a separator, so appending a file name later gives
    // "<home>/Downloads/<name>".
    return home ? (boost::filesystem::path(*home) / "Downloads/").string() : std::string();
}

UpdateManager::~UpdateManager()
{
    Log()->buildLog(kManagerLogCategory, eLogInfo, " Terminate UpdateManager");
    // The install thread may hold pointers to installer records in mProducts:
    // it is stopped and joined before the registry goes.
    CSingleton<InstallThread>::DestroyInstance();
}

void UpdateManager::Init()
{
    // Initialisation is simply a full refresh: scan, describe, then evaluate.
    Update();
}

void UpdateManager::Update()
{
    Log()->buildLog(kManagerLogCategory, eLogInfo, "Create update manager data");
    // The scanner's result decides which products are refreshed. Registered products that it does
    // not return keep their description but are still re-evaluated by the full status pass.
    ProcessProductInfo(mScanner.Scan());
    UpdateProductStatus(mProducts.begin(), mProducts.end());
}

void UpdateManager::Update(const ProductKey& key)
{
    std::map<ProductKey, std::string> localVersions;
    // Only software products are found by scanning. Others keep the local version already stored,
    // and an unregistered key of another type yields an empty map, so nothing is added and find
    // returns end.
    if (key.second == ProductType::kSoft)
    {
        localVersions[key] = mScanner.Scan(key.first).second;
    }
    else
    {
        const auto found = mProducts.find(key);
        if (found != mProducts.end())
            localVersions[key] = found->second.description.localVersion;
    }
    ProcessProductInfo(localVersions);
    UpdateProductStatus(mProducts.find(key));
}

void UpdateManager::Update(const std::string& sku, const std::string& type)
{
    Update(ProductKey(sku, type));
}

void UpdateManager::AddProduct(const ProductKey& key, const std::string& localVersion)
{
    // A product added by hand goes through the same path as a scanned one: described first, then
    // evaluated alone.
    ProcessProductInfo({{key, localVersion}});
    UpdateProductStatus(mProducts.find(key));
}

void UpdateManager::AddProduct(const std::string& sku, const std::string& type, const std::string& localVersion)
{
    AddProduct(ProductKey(sku, type), localVersion);
}

void UpdateManager::ProcessProductInfo(const std::map<ProductKey, std::string>& localVersions)
{
    CTiming timing("ProcessProductInfo", true);
    Log()->buildLog(kManagerLogCategory, eLogInfo, " Getting descriptions for all products");

    // After a failed connection the rest of this refresh stays offline, so that an
    // unreachable server costs one time-out, not one per product.
    bool online = mOnlineMode;
    HttpResourceClient client;
    for (const auto& [key, localVersion] : localVersions)
    {
        const std::string& sku = key.first;
        const std::string& type = key.second;
        // try_emplace builds a model, with its job named "type/sku", only for a new key. An
        // existing entry keeps its installer state and download job, and only its description
        // fields are refreshed.
        ProductModel& product = mProducts.try_emplace(key, type + "/" + sku).first->second;
        product.description.sku = sku;
        product.description.type = type;
        // The local version is stored even when offline or when the server fails, so the registry
        // always reflects the latest scan.
        product.description.localVersion = localVersion;
        if (!online)
            continue;

        const std::string request = mServer + ProductResources::CreatePath(sku, type, mPlatform, "latest");
        boost::property_tree::ptree answer;
        if (!client.Get(request, answer, {}))
        {
            // Only a connection failure switches the rest of this pass offline. An HTTP error or a
            // bad answer affects just this product, and the loop goes on to the next one.
            if (client.GetResult() == kConnectionFailed)
            {
                Log()->buildLog(kManagerLogCategory, eLogError, " Could not connect to resources server.");
                online = false;
            }
            else if (client.GetStatus() >= 400)
            {
                Log()->buildLog(kManagerLogCategory, eLogError, " Could not get product information for ", sku,
                                ": the server answered ", client.GetStatus(), " ", client.GetReason());
            }
            else
            {
                Log()->buildLog(kManagerLogCategory, eLogError, " Could not get product information for ", sku,
                                ": invalid response (no response or invalid json format");
            }
            continue;
        }

        const ProductResources resources(answer);
        if (!resources.IsValidResources())
        {
            Log()->buildLog(kManagerLogCategory, eLogWarning, " Could not get product information for ", sku,
                            ": invalid resource data");
            continue;
        }
        const boost::property_tree::ptree properties = resources.GetProductProperties();
        // The factory fills a separate description, and it replaces the stored one only on
        // success. A rejected answer therefore leaves the previous description, with the local
        // version set above.
        ProductDescription fresh;
        ProductDescriptionFactory factory;
        if (factory.Create(sku, type, localVersion, properties, fresh))
            product.description = std::move(fresh);
        else
            Log()->buildLog(kManagerLogCategory, eLogWarning, " Could not get product information for ", sku,
                            ": invalid description data");
    }
}

void UpdateManager::UpdateProductStatus(Products::iterator first, Products::iterator end)
{
    for (auto it = first; it != end; ++it)
    {
        const ProductKey& key = it->first;
        ProductModel& product = it->second;
        const ProductDescription& description = product.description;
        Installer& installer = product.installer;
        // The file is empty when the permalink names no file or there is no download folder, and
        // the installer is then given an empty file.
        const boost::filesystem::path file = GetOutputFileFromUrl(description.permalink);
        // The trust verdict and the signed-release claim are applied on every pass, before the
        // status is computed, so a changed description changes what the next download must match.
        installer.RequireSha256(mReleaseTrust.Verify(description, mPlatform).sha256);
        installer.SetSignedRelease(ReleaseTrust::Claimed(description, mPlatform));
        if (installer.IsInitialized())
        {
            const bool moved = installer.GetDownloadURL() != description.permalink || installer.GetFile() != file;
            // For example, a new permalink found while a download is paused leaves the installer
            // on its old URL and file. In kUpdateNeeded it moves at once.
            if (moved && !KeepsItsFile(installer.GetStatus()))
                installer.SetURLAndFile(description.permalink, file);
            installer.ComputeStatus(description.localVersion, description.version);
            ApplyOsRule(product);
        }
        else
        {
            // A new installer starts from kUnknown, and each one is announced once here. Later
            // passes announce only the whole list.
            installer.Init(description.permalink, file, kUnknown, description.localVersion, description.version);
            ApplyOsRule(product);
            EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key});
        }
    }
    LogData();
    EventSource<ProductListChangedEvent>::Notify(ProductListChangedEvent{});
}

void UpdateManager::UpdateProductStatus(Products::iterator product)
{
    // An end iterator, for a key that was never registered, is ignored, so callers can pass find's
    // result directly.
    if (product != mProducts.end())
        UpdateProductStatus(product, std::next(product));
}

const ProductModel& UpdateManager::GetProduct(const ProductKey& key) const
{
    const auto found = mProducts.find(key);
    if (found == mProducts.end())
        throw std::out_of_range("map::at:  key not found");
    return found->second;
}

const ProductModel& UpdateManager::GetProduct(const std::string& sku, const std::string& type) const
{
    return GetProduct(ProductKey(sku, type));
}

const UpdateManager::Products& UpdateManager::GetProducts() const
{
    return mProducts;
}

void UpdateManager::SetOnlineMode(bool online)
{
    mOnlineMode = online;
}

bool UpdateManager::SetDownloadDirectory(const std::string& directory)
{
    // Setting the same folder again succeeds without re-evaluating anything.
    if (directory == mDownloadDirectory)
        return true;
    for (const auto& [key, product] : mProducts)
    {
        const UpdateStatus status = product.installer.GetStatus();
        // A paused download does not block the change. UpdateProductStatus keeps its file because
        // KeepsItsFile includes kDownloadPaused.
        if (status == kDownloadInProgress || status == kInstallerStart || status == kInstallInProgress)
            return false;
    }
    mDownloadDirectory = directory;
    // Every installer path is rebuilt from the new folder, except those that KeepsItsFile
    // protects.
    UpdateProductStatus(mProducts.begin(), mProducts.end());
    return true;
}

boost::filesystem::path UpdateManager::GetOutputFileFromUrl(const std::string& url) const
{
    // Without a file name the "installer file" would be the download folder itself
    // or its parent: such a URL gives no installer file at all.
    const std::string name = FileNameOfUrl(url);
    // No home folder (an empty directory) gives no file, just as a URL without a file name does.
    if (name.empty() || mDownloadDirectory.empty())
        return {};
    boost::filesystem::path file(mDownloadDirectory);
    // With mDownloadDirectory "/home/u/Downloads/" and name "Setup.dmg", this gives
    // "/home/u/Downloads/Setup.dmg".
    file /= name;
    return file;
}

void UpdateManager::LogData() const
{
    // The early return avoids building every product's message when debug logging is off.
    if (!Log()->IsEnabled(kManagerLogCategory, eLogDebug))
        return;
    Log()->buildLog(kManagerLogCategory, eLogDebug, "  Local computed data:");
    for (const auto& [key, product] : mProducts)
    {
        const ProductDescription& description = product.description;
        Log()->buildLog(kManagerLogCategory, eLogDebug, "Data for ", description.name, ":",
                        "\n  URL:            ", WithoutPassword(description.permalink),
                        "\n  SKU:            ", description.sku, "\n  Type:           ", description.type,
                        "\n  Local version:  ", description.localVersion, "\n  Latest Version: ", description.version,
                        "\n  Installer File: ", product.installer.GetFile(),
                        "\n  Status:         ", ToString(product.installer.GetStatus()));
    }
}
} // namespace Velmora::UpdateManager
