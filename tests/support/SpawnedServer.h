#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Velmora::Testing
{
// Whether something accepts TCP connections on 127.0.0.1:port.
bool AcceptsOnLoopback(std::uint16_t port);

// Runs the program (argv[0], looked up on PATH) as a child process and waits until it accepts
// connections on 127.0.0.1:port. Returns its process id; -1 when it ended first (most likely
// on a port taken meanwhile) or did not listen within 10 seconds (it is then killed). Throws
// std::runtime_error when the program cannot be run at all.
pid_t SpawnListening(const std::vector<std::string>& argv, std::uint16_t port);

// Ends a child that SpawnListening started (SIGTERM) and waits for it.
void StopSpawned(pid_t pid);
} // namespace Velmora::Testing
