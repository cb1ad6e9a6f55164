#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Velmora::UpdateManager
{
// Deeper documents are refused before parsing: the property tree reader recurses
// once per level.
constexpr int kMaxJsonDepth = 64;

// Whether no array or object in the text nests deeper than limit; brackets inside
// strings do not count.
bool JsonNestingWithin(const std::string& text, int limit);

// Reads the JSON file into tree. Throws boost::property_tree::json_parser_error,
// naming the file, when it cannot be read, holds more than maxSize bytes, nests
// deeper than kMaxJsonDepth or is not JSON.
void ReadJsonFile(const boost::filesystem::path& file, boost::property_tree::ptree& tree, std::uintmax_t maxSize);
} // namespace Velmora::UpdateManager
