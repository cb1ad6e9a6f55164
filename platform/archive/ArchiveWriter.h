#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace Velmora::Platform
{
// The archive formats this platform uses: disk images are ISO 9660 images, packages
// are xar archives.
enum class ArchiveFormat
{
    kDiskImage,
    kPackage,
};

// Writes every file, folder and symbolic link under folder (links are stored, not
// followed) into a new archive at output, with paths relative to folder. The output
// is replaced only when the archive is complete. False with the reason in *error.
bool WriteFolderArchive(const boost::filesystem::path& folder, const boost::filesystem::path& output,
                        ArchiveFormat format, std::string* error);
} // namespace Velmora::Platform
