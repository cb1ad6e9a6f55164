#include "platform/system/ProcessState.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Velmora::Platform::ProcessState
{
namespace
{
struct Wanted
{
    int resource;
    rlim_t soft;
    rlim_t hard;
    rlim_t least; // below this the root side's work may be cut off; 0: any will do
    const char* name;
};

constexpr rlim_t kUnlimited = RLIM_INFINITY;
constexpr rlim_t kGiB = 1024 * 1024 * 1024;
// The floors: the helper and the installer map well under 100 MiB and use seconds of
// processor time for an install; a product's largest file is far below 64 GiB.
constexpr Wanted kLimits[] = {
    {RLIMIT_AS, kUnlimited, kUnlimited, 1 * kGiB, "address space"},
    {RLIMIT_DATA, kUnlimited, kUnlimited, 1 * kGiB, "data size"},
    {RLIMIT_FSIZE, kUnlimited, kUnlimited, 64 * kGiB, "file size"},
    {RLIMIT_CPU, kUnlimited, kUnlimited, 3600, "processor time"},
    {RLIMIT_STACK, 8 * 1024 * 1024, kUnlimited, 8 * 1024 * 1024, "stack size"},
    {RLIMIT_NOFILE, 4096, 4096, 1024, "open files"},
    {RLIMIT_NPROC, kUnlimited, kUnlimited, 0, "processes"},
    {RLIMIT_LOCKS, kUnlimited, kUnlimited, 0, "file locks"},
    {RLIMIT_SIGPENDING, kUnlimited, kUnlimited, 0, "pending signals"},
    {RLIMIT_RTTIME, kUnlimited, kUnlimited, 0, "real-time processor time"},
    {RLIMIT_CORE, 0, 0, 0, "core file size"},
};

bool MayRaiseLimits()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return ::syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)) != 0;
}
} // namespace

void ResetInherited()
{
    ::umask(022);
    [[maybe_unused]] const int changed = ::chdir("/");
    for (const Wanted& wanted : kLimits)
    {
        const rlimit limit{wanted.soft, wanted.hard};
        rlimit current;
        if (::setrlimit(wanted.resource, &limit) != 0 && ::getrlimit(wanted.resource, &current) == 0)
        {
            current.rlim_cur = wanted.soft < current.rlim_max ? wanted.soft : current.rlim_max;
            ::setrlimit(wanted.resource, &current);
        }
    }
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::string LimitsProblem()
{
    if (MayRaiseLimits())
        return std::string();
    for (const Wanted& wanted : kLimits)
    {
        rlimit current;
        if (wanted.least != 0 && ::getrlimit(wanted.resource, &current) == 0 && current.rlim_max != kUnlimited &&
            current.rlim_max < wanted.least)
            return std::string("the limit on ") + wanted.name + " (" + std::to_string(current.rlim_max) +
                   ") set by whoever started us is below the " + std::to_string(wanted.least) +
                   " an install needs and cannot be lifted";
    }
    return std::string();
}

namespace
{
// The state letter and start time of the process pid, from its stat line; false when
// there is no such process.
bool ReadStat(pid_t pid, char* state, unsigned long long* start)
{
    std::ifstream input("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(input, line);
    // The command name, in parentheses, may hold spaces: the fields are counted after it.
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos)
        return false;
    std::istringstream fields(line.substr(end + 1));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number)
    {
        if (number == 3)
            *state = field[0];
        else if (number == 22)
        {
            *start = std::strtoull(field.c_str(), nullptr, 10);
            return true;
        }
    }
    return false;
}
} // namespace

unsigned long long StartTime(pid_t pid)
{
    char state = 0;
    unsigned long long start = 0;
    return ReadStat(pid, &state, &start) ? start : 0;
}

bool HasEnded(pid_t pid, unsigned long long start)
{
    char state = 0;
    unsigned long long now = 0;
    return !ReadStat(pid, &state, &now) || now != start || state == 'Z' || state == 'X';
}

void CloseInheritedDescriptors()
{
    ::close_range(3, ~0U, 0);
}
} // namespace Velmora::Platform::ProcessState
