#pragma once

#include <string>
#include <vector>

namespace Velmora::stlutils
{
// Appends the pieces of text to tokens.
// whole == true: separators is one separator string; empty pieces are kept and one
// leading separator is skipped. An empty separator gives the whole text as one piece.
// whole == false: separators is a set of characters; runs count as one, no empty piece.
void tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& separators, bool whole);
} // namespace Velmora::stlutils
