/*
 * Builds test application bundles: writes a libplist dictionary holding a fixed CFBundleName plus
 * one chosen string key, in XML or binary form, and MakeAppBundle places it at Contents/Info.plist
 * under CFBundleVersion.
 */
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <plist/plist.h>

namespace Velmora::Testing
{
enum class PlistFormat
{
    kXml,
    kBinary,
};

// Writes an Info.plist whose dictionary maps key to a string value.
inline void WriteInfoPlist(const boost::filesystem::path& file, const std::string& key, const std::string& value,
                           PlistFormat format)
{
    // The parent folders must exist before the stream below can create the file.
    boost::filesystem::create_directories(file.parent_path());
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleName", plist_new_string("Product"));
    // A key of CFBundleName replaces the fixed name.
    plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    char* bytes = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::kXml)
        plist_to_xml(dict, &bytes, &length);
    else
        plist_to_bin(dict, &bytes, &length);
    // Binary mode writes the serialized bytes unchanged; the temporary stream closes at the
    // statement's end.
    std::ofstream(file.string(), std::ios::binary).write(bytes, length);
    std::free(bytes);
    plist_free(dict);
}

// An application bundle folder whose Contents/Info.plist holds the version.
inline boost::filesystem::path MakeAppBundle(const boost::filesystem::path& bundle, const std::string& version,
                                             PlistFormat format = PlistFormat::kXml)
{
    WriteInfoPlist(bundle / "Contents" / "Info.plist", "CFBundleVersion", version, format);
    return bundle;
}
} // namespace Velmora::Testing
