/*
 * Declares the update statuses with fixed numbers, the key that names a product by SKU and type,
 * and the product type names; the status numbers index the text table in ToString.
 */
#pragma once

#include <string>
#include <utility>

namespace Velmora::UpdateManager
{
enum UpdateStatus : int
{
    kUnknown = 0,
    kUpToDate = 1,
    kUpdateNeeded = 2,
    kDownloadInProgress = 3,
    kDownloadPaused = 4,
    kDownloadError = 5,
    kInstallerAvailable = 6,
    kInstallerStart = 7,
    kInstallInProgress = 8,
    kInstallComplete = 9,
    kOsNotSupported = 10,
    kError = 11,
};

std::string ToString(UpdateStatus status);

// (SKU, product type), compared as a pair of strings.
using ProductKey = std::pair<std::string, std::string>;

namespace ProductType
{
extern const std::string kSoft;
extern const std::string kFirmware;
extern const std::string kManual;
} // namespace ProductType
} // namespace Velmora::UpdateManager
