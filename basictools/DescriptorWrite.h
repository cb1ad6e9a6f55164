#pragma once

#include <string_view>

namespace Velmora
{
// How WriteAll hands bytes to a descriptor.
enum class WriteBy
{
    kWrite, // write(2): a file, a pipe, a terminal
    kSend,  // send(2) on a socket: a peer that has gone fails the write instead of raising SIGPIPE
};

// Writes all of bytes to an open file descriptor, going on after interrupted and short
// writes; false when the descriptor takes no more. The one loop that writes a whole
// buffer: sockets, files and the log all go through it.
bool WriteAll(int descriptor, std::string_view bytes, WriteBy by = WriteBy::kWrite);
} // namespace Velmora
