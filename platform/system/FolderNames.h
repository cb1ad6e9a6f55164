#pragma once

#include <string>
#include <vector>

namespace Velmora::Platform
{
// The names in the folder held open by folder, but "." and "..", appended to *names;
// false when it cannot be listed. The folder's own descriptor is left as it was.
bool FolderNames(int folder, std::vector<std::string>* names);
} // namespace Velmora::Platform
