#pragma once

#include <string>

namespace Velmora
{
// Writes all of bytes to an open file descriptor, going on after interrupted and short
// writes; false when the descriptor takes no more.
bool WriteAll(int descriptor, const std::string& bytes);
} // namespace Velmora
