#pragma once

// What a process inherits from whoever started it and the root side must not take on.
namespace Velmora::Platform::ProcessState
{
// Puts the inherited state the root side relies on back to known values: umask 022, the
// folder "/", resource limits that cannot starve or cut off its work (address space,
// data, stack, file size, processor time, open files ...), no core files, default
// handling of every signal and none blocked. Only system calls: safe between fork and
// exec. A limit that cannot be raised (not root) is left as it is.
void ResetInherited();

// Closes every descriptor from 3 on.
void CloseInheritedDescriptors();
}  // namespace Velmora::Platform::ProcessState
