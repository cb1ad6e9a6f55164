#include "platform/helper/RequestPolicy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/helper/HelperProtocol.h"

namespace Velmora::Helper
{
namespace
{
constexpr std::size_t kMaxPathLength = 4096;
const std::string kPackageExtension = ".pkg";

std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= path.size())
    {
        const std::size_t end = std::min(path.find('/', start), path.size());
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool HasControlCharacter(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto code = static_cast<unsigned char>(c);
        return code < 0x20 || code == 0x7f;
    });
}

// Opens name in folder without following a link; -1 and the reason otherwise.
int OpenBelow(int folder, const std::string& name, int flags, std::string* refusal)
{
    const int opened = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_RDONLY);
    if (opened < 0)
        *refusal = errno == ELOOP || errno == ENOTDIR ? name + " is a link or not a folder"
                                                      : name + ": " + std::strerror(errno);
    return opened;
}
} // namespace

int RequestPolicy::OpenRequestedPackage(const std::string& request, std::string* refusal) const
{
    const std::string prefix =
        std::string(Velmora::HelperProtocol::kRunPrefix) + Velmora::HelperProtocol::kInstallerCommand;
    if (request.compare(0, prefix.size(), prefix) != 0)
    {
        *refusal = "refused: the only request served is \"" + prefix + "<package>\"";
        return -1;
    }
    const std::string path = request.substr(prefix.size());
    if (path.empty() || path.size() > kMaxPathLength || HasControlCharacter(path))
    {
        *refusal = "refused: the package path is empty, too long or holds control characters";
        return -1;
    }

    const std::string volumes = mVolumesFolder.string();
    const std::string volumesPrefix = volumes.back() == '/' ? volumes : volumes + "/";
    if (path.compare(0, volumesPrefix.size(), volumesPrefix) != 0)
    {
        *refusal = "refused: " + path + " is not inside " + volumes;
        return -1;
    }
    // <volumes>/<volume>/<name>.pkg, nothing else.
    const std::vector<std::string> parts = SplitPath("/" + path.substr(volumesPrefix.size()));
    const bool plainParts = std::none_of(parts.begin(), parts.end(), [](const std::string& part) {
        return part.empty() || part == "." || part == "..";
    });
    if (parts.size() != 2 || !plainParts)
    {
        *refusal = "refused: " + path + " is not a package at the top of a volume in " + volumes;
        return -1;
    }
    const std::string& name = parts[1];
    if (name.size() <= kPackageExtension.size() ||
        name.compare(name.size() - kPackageExtension.size(), kPackageExtension.size(), kPackageExtension) != 0)
    {
        *refusal = "refused: " + path + " is not a .pkg file";
        return -1;
    }

    const int volumesFolder = ::open(volumes.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (volumesFolder < 0)
    {
        *refusal = "refused: cannot open " + volumes;
        return -1;
    }
    std::string reason;
    const int volume = OpenBelow(volumesFolder, parts[0], O_DIRECTORY, &reason);
    ::close(volumesFolder);
    if (volume < 0)
    {
        *refusal = "refused: " + reason;
        return -1;
    }
    const int package = OpenBelow(volume, name, O_NONBLOCK, &reason);
    ::close(volume);
    struct stat info;
    if (package < 0 || ::fstat(package, &info) != 0 || !S_ISREG(info.st_mode))
    {
        if (package >= 0)
            ::close(package);
        *refusal = "refused: " + (package < 0 ? reason : path + " is not a regular file");
        return -1;
    }
    return package;
}
} // namespace Velmora::Helper
