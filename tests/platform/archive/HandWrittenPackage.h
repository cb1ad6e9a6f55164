#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "tests/support/PlatformTestSupport.h"

namespace Velmora::PlatformTesting
{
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

// A package as an attacker could write it: a xar archive whose entry names are taken
// as they are (archive writers clean them up, so this one is written by hand).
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
