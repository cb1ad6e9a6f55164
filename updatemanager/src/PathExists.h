#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace Velmora::UpdateManager
{
// True when any file system entry exists at path. A missing entry is not an
// error; any other failure to examine the path is returned in error, and the
// path then counts as absent.
bool PathExists(const boost::filesystem::path& path, boost::system::error_code& error);
} // namespace Velmora::UpdateManager
