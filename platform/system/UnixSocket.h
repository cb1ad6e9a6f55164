#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "platform/system/FileDescriptor.h"

// Small wrappers over Unix domain stream sockets. Every descriptor is close-on-exec.
namespace Velmora::Platform::UnixSocket
{
struct PeerCredentials
{
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
};

// A socket connected to path; invalid, with the reason in *error, otherwise.
FileDescriptor Connect(const boost::filesystem::path& path, std::string* error);

// A listening socket bound at path, reachable by every local user. The folder is
// created when missing. A stale socket left at path is replaced; a live one (something
// answers there) or any other kind of file makes this fail: invalid, with the reason
// in *error.
FileDescriptor Listen(const boost::filesystem::path& path, std::string* error);

// The credentials of the process at the other end, as they were when it connected.
bool ReadPeerCredentials(int socket, PeerCredentials* credentials);

// Sends all of bytes with the descriptors beside the first byte (SCM_RIGHTS); the caller
// keeps its own. False when the other end has gone, or when there are descriptors but
// no bytes to carry them. Without descriptors it is WriteAll (DescriptorWrite.h) by send.
bool SendWithDescriptors(int socket, std::string_view bytes, const std::vector<int>& descriptors);
} // namespace Velmora::Platform::UnixSocket
