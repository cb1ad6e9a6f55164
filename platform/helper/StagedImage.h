#pragma once

#include <cstdint>
#include <string>

#include "platform/system/FileDescriptor.h"

namespace Velmora::Helper
{
// A copy of a file that only root can reach, made in the helper's staging folder and
// hashed (SHA-256) as it is written: what is checked and installed afterwards is this
// copy, whatever happens to the original. The copy is removed when this goes.
class StagedImage
{
public:
    // Room left free on the staging folder's file system.
    static constexpr std::uint64_t kFreeSpaceReserve = 64ull * 1024 * 1024;
    // The staging folder's name in the helper tools folder.
    static const char* const kStagingFolderName;

    StagedImage() = default;
    ~StagedImage();
    StagedImage(const StagedImage&) = delete;
    StagedImage& operator=(const StagedImage&) = delete;

    // Copies the regular file source, as many bytes as it holds now, from its start
    // whatever its offset, into a new file in the staging folder below
    // helperToolsFolder (made root's, 0700, when missing). Refused when the bytes do not
    // fit the free space less kFreeSpaceReserve, and when the source shrinks meanwhile.
    // False with the reason in *error; nothing is left behind then.
    bool Copy(int helperToolsFolder, int source, std::string* error);

    int Descriptor() const { return mCopy.Get(); }
    std::uint64_t Size() const { return mSize; }
    // Lowercase hex SHA-256 of the copy.
    const std::string& Sha256() const { return mSha256; }

    // Empties the staging folder of what earlier runs left, if it exists.
    static void RemoveLeftovers(int helperToolsFolder);

private:
    void Remove();

    Velmora::Platform::FileDescriptor mFolder;
    Velmora::Platform::FileDescriptor mCopy;
    std::string mName;
    std::uint64_t mSize = 0;
    std::string mSha256;
};
} // namespace Velmora::Helper
