#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

namespace Velmora
{
enum class BoundedRead
{
    kRead,
    kNotARegularFile,
    kCannotOpen,
    kTooLarge,
    kReadError,
};

// Reads the whole file into bytes unless it holds more than maxSize bytes; reading
// stops as soon as the limit is passed, whatever the file claims as its size.
// Anything but a regular file (links followed) is refused before it is opened, so
// that a pipe or a device never blocks the reader. A path with nothing at it (or an
// empty one), or one whose status cannot be read, cannot be opened.
BoundedRead ReadBoundedFile(const boost::filesystem::path& file, std::uintmax_t maxSize, std::string& bytes);
} // namespace Velmora
