// Preloaded into a program (LD_PRELOAD), before the program's own code runs: connects to
// the socket REQUEST_SOCKET, writes the bytes of the file REQUEST_FRAME, and writes what
// comes back (until the other end closes, or for at most 20 s) into REQUEST_OUTCOME.
// Then the process ends with status 0; the program itself never runs.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
void WriteAll(int descriptor, const char* bytes, ssize_t count)
{
    while (count > 0)
    {
        const ssize_t n = ::write(descriptor, bytes, static_cast<size_t>(count));
        if (n <= 0)
            return;
        bytes += n;
        count -= n;
    }
}

__attribute__((constructor)) void SendRequest()
{
    const char* socketPath = ::getenv("REQUEST_SOCKET");
    const char* framePath = ::getenv("REQUEST_FRAME");
    const char* outcomePath = ::getenv("REQUEST_OUTCOME");
    if (socketPath == nullptr || framePath == nullptr || outcomePath == nullptr)
        return;
    const int outcome = ::open(outcomePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int frame = ::open(framePath, O_RDONLY);
    const int connection = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ::strncpy(address.sun_path, socketPath, sizeof(address.sun_path) - 1);
    if (outcome < 0 || frame < 0 || connection < 0 ||
        ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        ::_exit(1);
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(frame, buffer, sizeof(buffer))) > 0)
        WriteAll(connection, buffer, n);
    pollfd wait{connection, POLLIN, 0};
    while (::poll(&wait, 1, 20000) == 1 && (n = ::read(connection, buffer, sizeof(buffer))) > 0)
        WriteAll(outcome, buffer, n);
    ::_exit(0);
}
} // namespace
