#include "basictools/DescriptorWrite.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Velmora
{
bool WriteAll(int descriptor, std::string_view bytes, WriteBy by)
{
    while (!bytes.empty())
    {
        const ssize_t n = by == WriteBy::kSend ? ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                               : ::write(descriptor, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}
} // namespace Velmora
