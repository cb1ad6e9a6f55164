#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace Velmora::Updater
{
// The application bundle that holds the program the updater starts again: the nearest
// folder named "*.app" on the program's path, the program itself included. Empty when
// there is none.
boost::filesystem::path InstalledBundle(const boost::filesystem::path& program);

// The version of the installed bundle: its CFBundleShortVersionString, else its
// CFBundleVersion. Empty when there is no bundle or it names no version.
std::string InstalledVersion(const boost::filesystem::path& bundle);
} // namespace Velmora::Updater
