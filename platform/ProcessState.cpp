/*
 * Resets the process-wide state a root process inherits from whoever started it, and closes
 * inherited descriptors from 3 upward.
 */
#include "platform/ProcessState.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

namespace Velmora::Platform::ProcessState
{
namespace
{
// The soft stack limit is 8 MiB, and the hard limit is left unlimited.
constexpr rlim_t kStackSize = 8 * 1024 * 1024;
constexpr rlim_t kOpenFiles = 4096;

void Limit(int resource, rlim_t soft, rlim_t hard)
{
    const rlimit wanted{soft, hard};
    ::setrlimit(resource, &wanted);
}
}  // namespace

void ResetInherited()
{
    ::umask(022);
    [[maybe_unused]] const int changed = ::chdir("/");
    // Both limits are set to unlimited; setrlimit's result is not checked, so a limit that cannot
    // be raised stays as it was.
    for (int resource : {RLIMIT_AS, RLIMIT_DATA, RLIMIT_FSIZE, RLIMIT_CPU, RLIMIT_RSS, RLIMIT_NPROC, RLIMIT_LOCKS,
                         RLIMIT_SIGPENDING, RLIMIT_MSGQUEUE, RLIMIT_RTTIME})
        Limit(resource, RLIM_INFINITY, RLIM_INFINITY);
    Limit(RLIMIT_STACK, kStackSize, RLIM_INFINITY);
    Limit(RLIMIT_NOFILE, kOpenFiles, kOpenFiles);
    // A zero core limit means a crash writes no core file with this process's memory.
    Limit(RLIMIT_CORE, 0, 0);
    // SIGKILL and SIGSTOP cannot have their handling changed, so they are skipped; valid signal
    // numbers run from 1 to NSIG - 1.
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// An upper bound of ~0U reaches the highest possible descriptor, so everything except standard
// input, output and error is closed.
void CloseInheritedDescriptors() { ::close_range(3, ~0U, 0); }
}  // namespace Velmora::Platform::ProcessState
