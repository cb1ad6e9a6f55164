#pragma once

#include <sys/types.h>

#include <string>

// What a process inherits from whoever started it and the root side must not take on.
namespace Velmora::Platform::ProcessState
{
// Puts the inherited state the root side relies on back to known values: umask 022, the
// folder "/", resource limits that cannot starve or cut off its work (address space,
// data, file size, processor time, stack, open files ...), no core files, default
// handling of every signal and none blocked. Only system calls: safe between fork and
// exec. A limit that cannot be raised (without the capability to raise resource
// limits) is raised as far as it can be: LimitsProblem says whether that is enough.
void ResetInherited();

// Empty when ResetInherited can give this process, and what it starts, limits that let
// the root side finish its work; otherwise which limit whoever started us set too low.
// Without the capability to raise limits, a hard limit is too low only below what an
// install needs: address space and data 1 GiB, file size 64 GiB, processor time one
// hour, stack 8 MiB, open files 1024 (lower ones are lifted as far as they go).
std::string LimitsProblem();

// When the process pid started, in clock ticks since boot; 0 when there is no such
// process. A pid and its start time name one process: a pid used again by a later process
// has a later start time.
unsigned long long StartTime(pid_t pid);

// True when the process pid that started at start (StartTime) has ended: it is gone, its
// pid names a later process, or it is a zombie nobody has reaped yet.
bool HasEnded(pid_t pid, unsigned long long start);

// Closes every descriptor from 3 on.
void CloseInheritedDescriptors();
} // namespace Velmora::Platform::ProcessState
