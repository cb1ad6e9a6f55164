#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "platform/archive/ArchiveWriter.h"
#include "tests/support/PlatformTestSupport.h"

// Archives as an attacker could write them, for the tests of what reads them.
namespace Velmora::PlatformTesting
{
struct ArchiveEntry
{
    std::string name;
    mode_t type = AE_IFREG;
    mode_t mode = 0644;
    std::string contents = {};
    std::string symlink = {}; // set: a symbolic link to this target
};

// An image (ISO 9660 with Rock Ridge) or a package (xar) written with libarchive, its
// entries of any kind and mode kept as they are (the platform's own writer leaves out
// what is not a file, folder or link). libarchive cleans up names ("../a" and "/a"
// become "a"), and a package's table of contents (XML) cannot carry control
// characters: WritePackage below takes names as they are.
inline void WriteArchive(const fs::path& file, Platform::ArchiveFormat format, const std::vector<ArchiveEntry>& entries)
{
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
    if (format == Platform::ArchiveFormat::kDiskImage)
    {
        ASSERT_EQ(ARCHIVE_OK, archive_write_set_format_iso9660(writer.get()));
        ASSERT_EQ(ARCHIVE_OK, archive_write_set_format_option(writer.get(), "iso9660", "rockridge", "strict"));
    }
    else
    {
        ASSERT_EQ(ARCHIVE_OK, archive_write_set_format_xar(writer.get()));
    }
    ASSERT_EQ(ARCHIVE_OK, archive_write_open_filename(writer.get(), file.c_str()));
    for (const ArchiveEntry& e : entries)
    {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_filetype(entry.get(), e.symlink.empty() ? e.type : AE_IFLNK);
        archive_entry_set_perm(entry.get(), e.mode);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.contents.size()));
        if (!e.symlink.empty())
            archive_entry_set_symlink(entry.get(), e.symlink.c_str());
        if (e.type == AE_IFBLK || e.type == AE_IFCHR)
            archive_entry_set_rdev(entry.get(), makedev(7, 0)); // the first loop device
        ASSERT_EQ(ARCHIVE_OK, archive_write_header(writer.get(), entry.get())) << e.name;
        ASSERT_EQ(static_cast<la_ssize_t>(e.contents.size()),
                  archive_write_data(writer.get(), e.contents.data(), e.contents.size()));
    }
    ASSERT_EQ(ARCHIVE_OK, archive_write_close(writer.get()));
}

struct PackageEntry
{
    std::string name;
    std::string contents;
    std::string symlink = {};  // set: a symbolic link to this target
    std::string type = {};     // set: an entry of this kind, without contents
    std::string declared = {}; // set: the size the entry declares, whatever its contents
};

inline void AppendBigEndian(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A package (xar) whose entry names are taken as they are: written by hand, since
// archive writers clean them up.
inline void WritePackage(const fs::path& package, const std::vector<PackageEntry>& entries)
{
    std::string toc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar><toc>";
    std::string heap;
    int id = 1;
    for (const PackageEntry& e : entries)
    {
        toc += "<file id=\"" + std::to_string(id++) + "\"><name>" + e.name + "</name>";
        if (!e.type.empty())
            toc += "<type>" + e.type + "</type><mode>0666</mode>";
        else if (!e.symlink.empty())
            toc += "<type>symlink</type><link type=\"file\">" + e.symlink + "</link>";
        else
            toc += "<type>file</type><mode>0644</mode><data><length>" + std::to_string(e.contents.size()) +
                   "</length><offset>" + std::to_string(heap.size()) + "</offset><size>" +
                   (e.declared.empty() ? std::to_string(e.contents.size()) : e.declared) +
                   "</size><encoding style=\"application/octet-stream\"/></data>";
        heap += e.contents;
        toc += "</file>";
    }
    toc += "</toc></xar>";
    uLongf length = compressBound(toc.size());
    std::string compressed(length, '\0');
    ASSERT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(compressed.data()), &length,
                             reinterpret_cast<const Bytef*>(toc.data()), toc.size()));
    compressed.resize(length);
    std::string archive = "xar!";
    AppendBigEndian(archive, 28, 2); // header size
    AppendBigEndian(archive, 1, 2);  // version
    AppendBigEndian(archive, compressed.size(), 8);
    AppendBigEndian(archive, toc.size(), 8);
    AppendBigEndian(archive, 0, 4); // no table of contents checksum
    WriteFile(package, archive + compressed + heap);
}
} // namespace Velmora::PlatformTesting
