#pragma once

#include <memory>
#include <string>

#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/Installer.h"
#include "updatemanager/src/resources/ProductDescription.h"

namespace Velmora::UpdateManager
{
// What the update manager keeps for one product. Copies share the download job.
class ProductModel
{
public:
    // name names the download job's worker thread: type "/" SKU.
    explicit ProductModel(const std::string& name);
    ProductModel(const ProductModel& other);
    ~ProductModel();

    ProductDescription description;
    Installer installer;
    std::shared_ptr<DownloaderBackgrounder> downloader;
};
} // namespace Velmora::UpdateManager
