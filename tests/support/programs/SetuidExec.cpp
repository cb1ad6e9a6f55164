// A pkexec stand-in for tests, installed set-user-id root: runs its arguments as root at
// once, as pkexec does once the user has authenticated (it too replaces itself with the
// program, so the program's parent is whoever started it).
//
// It serves one user only, and only while the test that set it up runs. Beside it, in a
// folder only root can change, a file "<its name>.owner" that only root can read and
// write names that user and the test process: "UID PID START" (START as
// ProcessState::StartTime gives it). Anyone else, root excepted, is refused; once that test process is gone
// the stand-in refuses everyone and removes itself and the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/system/ProcessState.h"

namespace
{
constexpr int kRefused = 127;

struct Owner
{
    unsigned long uid = 0;
    long pid = 0;
    unsigned long long start = 0;
};

// Reads the owner file, which must be root's and closed to everyone else.
bool ReadOwner(const std::string& path, Owner* owner)
{
    const int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    char text[128] = {};
    const bool read = file >= 0 && ::fstat(file, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
                      (info.st_mode & 077) == 0 && ::read(file, text, sizeof(text) - 1) > 0;
    if (file >= 0)
        ::close(file);
    return read && std::sscanf(text, "%lu %ld %llu", &owner->uid, &owner->pid, &owner->start) == 3 && owner->pid > 0 &&
           owner->start > 0;
}

int Refuse(const char* why)
{
    std::fprintf(stderr, "pkexec stand-in: %s\n", why);
    return kRefused;
}
} // namespace

int main(int argc, char** argv)
{
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (argc < 2 || length <= 0)
        return Refuse("usage: pkexec PROGRAM [ARGUMENT...]");
    const std::string program(self, static_cast<std::size_t>(length));
    const std::string ownerFile = program + ".owner";
    Owner owner;
    if (!ReadOwner(ownerFile, &owner))
        return Refuse("no owner file that only root can change");
    if (Velmora::Platform::ProcessState::StartTime(static_cast<pid_t>(owner.pid)) != owner.start)
    {
        ::unlink(program.c_str());
        ::unlink(ownerFile.c_str());
        return Refuse("the test that set this up is gone; removed");
    }
    const uid_t caller = ::getuid();
    if (caller != 0 && caller != owner.uid)
        return Refuse("not the user this serves");
    if (::setgid(0) != 0 || ::setuid(0) != 0)
        return kRefused;
    ::execv(argv[1], argv + 1);
    return kRefused;
}
