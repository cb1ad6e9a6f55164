#pragma once

#include <mutex>

namespace Velmora::Platform
{
// Makes this process non-dumpable (PR_SET_DUMPABLE 0) while at least one object lives:
// then only root may trace it, take its descriptors with pidfd_getfd or read its memory,
// and its /proc entries belong to root. The last one to go restores what was there before.
class NonDumpable
{
public:
    NonDumpable();
    ~NonDumpable();
    NonDumpable(const NonDumpable&) = delete;
    NonDumpable& operator=(const NonDumpable&) = delete;

private:
    static std::mutex sMutex;
    static int sHolders;
    static int sBefore;
};
} // namespace Velmora::Platform
