/*
 * Reads JSON files into a property tree with two limits applied before parsing. ReadBoundedFile
 * checks a maximum byte size, and a cheap character scan checks a maximum nesting depth. Every
 * failure, parse errors included, surfaces as json_parser_error carrying the file's name.
 */
#include "updatemanager/src/JsonFile.h"

#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "basictools/boundedfile.h"

namespace Velmora::UpdateManager
{
namespace
{
using boost::property_tree::json_parser_error;

std::string ReadBounded(const boost::filesystem::path& file, std::uintmax_t maxSize)
{
    std::string bytes;
    switch (ReadBoundedFile(file, maxSize, bytes))
    {
    case BoundedRead::kRead:
        return bytes;
    case BoundedRead::kNotARegularFile:
        throw json_parser_error("not a regular file", file.string(), 0);
    case BoundedRead::kCannotOpen:
        throw json_parser_error("cannot open file", file.string(), 0);
    case BoundedRead::kTooLarge:
        throw json_parser_error("file larger than " + std::to_string(maxSize) + " bytes", file.string(), 0);
    case BoundedRead::kReadError:
        // A read error leaves the switch and is thrown below, as would any value not listed.
        break;
    }
    throw json_parser_error("read error", file.string(), 0);
}
} // namespace

bool JsonNestingWithin(const std::string& text, int limit)
{
    // With limit 2, '[[[' fails at the third bracket, while '"[[["' passes because brackets inside
    // a string are skipped. An escaped quote inside a string does not end it.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text)
    {
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > limit)
                return false;
        }
        else if (c == ']' || c == '}')
            --depth;
    }
    return true;
}

void ReadJsonFile(const boost::filesystem::path& file, boost::property_tree::ptree& tree, std::uintmax_t maxSize)
{
    const std::string bytes = ReadBounded(file, maxSize);
    if (!JsonNestingWithin(bytes, kMaxJsonDepth))
        throw json_parser_error("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", file.string(), 0);
    std::istringstream stream(bytes);
    try
    {
        boost::property_tree::read_json(stream, tree);
    }
    catch (const json_parser_error& e)
    {
        // Rethrown with the file's name, keeping the parser's message and line.
        throw json_parser_error(e.message(), file.string(), e.line());
    }
}
} // namespace Velmora::UpdateManager
