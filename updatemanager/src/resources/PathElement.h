#pragma once

#include <string>

namespace Velmora::UpdateManager
{
// Makes a text safe to stand as one element of a URL path or a file name: letters, digits,
// "-", "_", "." and "~" stay, every other byte becomes "%XX". The elements "." and ".."
// are encoded whole, so that they cannot climb the path.
std::string EncodePathElement(const std::string& text);
} // namespace Velmora::UpdateManager
