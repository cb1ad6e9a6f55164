#include "updatemanager/src/PathExists.h"

#include <boost/filesystem/operations.hpp>

namespace Velmora::UpdateManager
{
bool PathExists(const boost::filesystem::path& path, boost::system::error_code& error)
{
    // status() reports a missing entry both by its type and in the error code.
    const boost::filesystem::file_status status = boost::filesystem::status(path, error);
    if (status.type() == boost::filesystem::file_not_found)
    {
        error.clear();
        return false;
    }
    return !error && boost::filesystem::exists(status);
}
} // namespace Velmora::UpdateManager
