/*
 * Lists which digests a download computes and looks a computed digest up by its algorithm.
 */
#include "updatemanager/src/resources/DownloadDigests.h"

#include <algorithm>

namespace Velmora::UpdateManager
{
std::vector<ExpectedDigest> DownloadDigests(const std::string& listedChecksum, const std::string& signedSha256)
{
    std::vector<ExpectedDigest> digests;
    if (!listedChecksum.empty())
        digests.push_back({Digest::Algorithm::kMd5, ExpectedDigest::Source::kResourceList, listedChecksum});
    // SHA-256 is always listed, even when signedSha256 is empty, so its value is computed for the
    // install.
    digests.push_back({Digest::Algorithm::kSha256, ExpectedDigest::Source::kSignedRelease, signedSha256});
    return digests;
}

std::string ValueOf(const std::vector<ComputedDigest>& digests, Digest::Algorithm algorithm)
{
    const auto found = std::find_if(digests.begin(), digests.end(), [algorithm](const ComputedDigest& digest) {
        return digest.algorithm == algorithm;
    });
    // When several digests share an algorithm, the first one wins.
    return found == digests.end() ? std::string() : found->value;
}
} // namespace Velmora::UpdateManager
