/*
 * Starts a server process found on PATH and waits until it accepts on a loopback port, and stops
 * such a process with SIGTERM, reaping it each time.
 */
#include "tests/support/SpawnedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

// Passed to posix_spawnp so the server inherits this process's environment.
extern char** environ;

namespace Velmora::Testing
{
bool AcceptsOnLoopback(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful connect means something listens on the port.
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

pid_t SpawnListening(const std::vector<std::string>& argv, std::uint16_t port)
{
    std::vector<char*> arguments;
    for (const std::string& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, arguments[0], nullptr, nullptr, arguments.data(), environ) != 0)
        throw std::runtime_error("cannot run " + argv.at(0) + " (is it installed?)");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status = 0;
        // A child that already exited is reaped here and reported as -1, so a bind failure is not
        // mistaken for a slow start.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return -1;
        if (AcceptsOnLoopback(port))
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After 10 seconds without accepting, the child is killed and reaped so it leaves no zombie.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

void StopSpawned(pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}
} // namespace Velmora::Testing
