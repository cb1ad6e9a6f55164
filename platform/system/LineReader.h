#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace Velmora::Platform
{
// Bytes of a line kept; the rest of a longer line is read and dropped.
constexpr std::size_t kMaxLineLength = 4096;

// Reads one line from descriptor into *line, without its newline. Reads a byte at a
// time, so nothing after the newline is taken from the descriptor. False at the end of
// the input (a last line without a newline included), on an error, and, when a deadline
// is given, once it has passed before the newline came.
bool ReadLine(int descriptor, std::string* line,
              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
} // namespace Velmora::Platform
