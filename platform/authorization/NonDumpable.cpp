#include "platform/authorization/NonDumpable.h"

#include <sys/prctl.h>

namespace Velmora::Platform
{
std::mutex NonDumpable::sMutex;
int NonDumpable::sHolders = 0;
int NonDumpable::sBefore = 1;

NonDumpable::NonDumpable()
{
    std::lock_guard<std::mutex> lock(sMutex);
    if (sHolders++ > 0)
        return;
    sBefore = ::prctl(PR_GET_DUMPABLE);
    ::prctl(PR_SET_DUMPABLE, 0);
}

NonDumpable::~NonDumpable()
{
    std::lock_guard<std::mutex> lock(sMutex);
    if (--sHolders > 0)
        return;
    // A value that cannot be set back (2, "readable by root only", is refused) leaves it off.
    if (sBefore == 1)
        ::prctl(PR_SET_DUMPABLE, 1);
}
} // namespace Velmora::Platform
