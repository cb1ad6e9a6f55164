/*
 * Splits text into pieces appended to tokens; tokenize uses whole to choose between one separator
 * string and any character of a set.
 */
#include "basictools/stlutils.h"

namespace Velmora::stlutils
{
namespace
{
void TokenizeWhole(const std::string& text, std::vector<std::string>& tokens, const std::string& separator)
{
    if (separator.empty())
    {
        tokens.push_back(text);
        return;
    }
    std::string::size_type start = 0;
    // Only one leading separator is skipped: ",a,,b" with "," gives "a", "", "b", and a trailing
    // separator adds a final empty piece.
    if (text.compare(0, separator.size(), separator) == 0)
        start = separator.size();
    while (true)
    {
        const std::string::size_type pos = text.find(separator, start);
        tokens.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos)
            return;
        start = pos + separator.size();
    }
}

void TokenizeAnyOf(const std::string& text, std::vector<std::string>& tokens, const std::string& separators)
{
    std::string::size_type first = text.find_first_not_of(separators);
    std::string::size_type pos = text.find_first_of(separators, first);
    // The loop ends once both searches pass the end: "  a b " with " " gives "a", "b", while empty
    // or all-separator text gives nothing.
    while (first != std::string::npos || pos != std::string::npos)
    {
        tokens.push_back(text.substr(first, pos == std::string::npos ? std::string::npos : pos - first));
        first = text.find_first_not_of(separators, pos);
        pos = text.find_first_of(separators, first);
    }
}
} // namespace

void tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& separators, bool whole)
{
    if (whole)
        TokenizeWhole(text, tokens, separators);
    else
        TokenizeAnyOf(text, tokens, separators);
}
} // namespace Velmora::stlutils
