#include "updatemanager/src/JsonFile.h"

#include <fstream>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>

namespace Velmora::UpdateManager
{
namespace
{
using boost::property_tree::json_parser_error;

// Deepest nesting of arrays and objects, outside strings.
int NestingDepth(const std::string& text)
{
    int depth = 0;
    int deepest = 0;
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
            deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}')
            --depth;
    }
    return deepest;
}

std::string ReadBounded(const boost::filesystem::path& file, std::uintmax_t maxSize)
{
    std::ifstream stream(file.string(), std::ios::binary);
    if (!stream)
        throw json_parser_error("cannot open file", file.string(), 0);
    std::string bytes;
    char buffer[8192];
    while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0)
    {
        bytes.append(buffer, static_cast<std::size_t>(stream.gcount()));
        if (bytes.size() > maxSize)
            throw json_parser_error("file larger than " + std::to_string(maxSize) + " bytes", file.string(), 0);
    }
    if (stream.bad())
        throw json_parser_error("read error", file.string(), 0);
    return bytes;
}
} // namespace

void ReadJsonFile(const boost::filesystem::path& file, boost::property_tree::ptree& tree, std::uintmax_t maxSize)
{
    const std::string bytes = ReadBounded(file, maxSize);
    if (NestingDepth(bytes) > kMaxJsonDepth)
        throw json_parser_error("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", file.string(), 0);
    std::istringstream stream(bytes);
    try
    {
        boost::property_tree::read_json(stream, tree);
    }
    catch (const json_parser_error& e)
    {
        throw json_parser_error(e.message(), file.string(), e.line());
    }
}
} // namespace Velmora::UpdateManager
