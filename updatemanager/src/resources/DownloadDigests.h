#pragma once

#include <string>
#include <vector>

#include "basictools/Digest.h"

namespace Velmora::UpdateManager
{
// A digest a download computes while its file arrives, with the value the file must have.
struct ExpectedDigest
{
    // Where the expected value comes from, which decides what a mismatch does.
    enum class Source
    {
        // The resource list: a file without it fails its download.
        kResourceList,
        // The maker's signed release: checked once every other check passed, and a file
        // without it is removed, since it is not the maker's.
        kSignedRelease,
    };

    Digest::Algorithm algorithm;
    Source source;
    std::string value; // lowercase hex; empty when nothing is expected (computed, not checked)
};

// A digest of a file's bytes as lowercase hex.
struct ComputedDigest
{
    Digest::Algorithm algorithm;
    std::string value;

    bool operator==(const ComputedDigest&) const = default;
};

// The digests a release's download computes and checks, in the order they are checked: the
// resource list's MD5 when it lists one, then SHA-256, always computed since the install
// hands it to the helper tool as the digest of the bytes written, and checked against the
// signed SHA-256 of a signed release. Which digests protect a download is decided here.
std::vector<ExpectedDigest> DownloadDigests(const std::string& listedChecksum, const std::string& signedSha256);

// The value of the digest of that algorithm in digests; empty when there is none.
std::string ValueOf(const std::vector<ComputedDigest>& digests, Digest::Algorithm algorithm);
} // namespace Velmora::UpdateManager
