#pragma once

#include <exception>

#include "basictools/logger/CLog.h"
#include "updatemanager/src/ProductModel.h"

// Helpers shared by the update manager's source files.
namespace Velmora::UpdateManager
{
inline constexpr const char* kManagerLogCategory = "update_manager";

template <typename... Parts>
void ManagerLog(ELogLevel level, const Parts&... parts)
{
    CSingleton<CLog>::getInstance()->buildLog(kManagerLogCategory, level, parts...);
}

// The status computation lets a failure to measure the installer file escape
// (a folder or an unreadable entry in its place). Such a product cannot use that
// file: it is reported and marked as a failed download instead of ending the process.
template <typename Evaluation>
bool GuardFileAccess(ProductModel& product, Evaluation evaluation)
{
    try
    {
        evaluation();
        return true;
    }
    catch (const std::exception& error)
    {
        ManagerLog(eLogError, "Could not evaluate the installer file ", product.installer.GetFile(), " of ",
                   product.description.type, "/", product.description.sku, ": ", error.what());
        product.installer.SetStatus(kDownloadError);
        return false;
    }
}

inline bool RecomputeStatus(ProductModel& product)
{
    return GuardFileAccess(product, [&product] {
        product.installer.ComputeStatus(product.description.localVersion, product.description.version);
    });
}
} // namespace Velmora::UpdateManager
