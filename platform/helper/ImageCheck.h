#pragma once

#include <string>
#include <vector>

#include "platform/helper/RequestPolicy.h"
#include "platform/helper/StagedImage.h"
#include "platform/release/ReleaseSignature.h"

namespace Velmora::Helper
{
// Decides whether root's copy of a disk image holds the bytes the request stands for.
class ImageCheck
{
public:
    // The release keys root trusts: those built in, and those of the "release-keys" file
    // in the helper tools folder when that file is root's and not writable by group or
    // others (otherwise it is ignored, with a line on standard error).
    static std::vector<Velmora::Platform::ReleaseKey> TrustedKeys(int helperToolsFolder);

    // Empty when the copy may be installed, the refusal otherwise. The copy's SHA-256 must
    // be the request's; with trusted keys the request must also carry a signed release
    // whose statement (with that SHA-256 and the copy's size) one of the keys signed.
    static std::string Refusal(const StagedImage& copy, const InstallRequest& request,
                               const std::vector<Velmora::Platform::ReleaseKey>& keys);
};
} // namespace Velmora::Helper
