/*
 * Copies a regular file, given by descriptor, into a new file in a root-owned staging folder and
 * hashes it with SHA-256 as the bytes are written. Later checks and the install can then use this
 * copy. Copy removes any earlier copy, checks the source, opens or makes the folder, checks the
 * free space, then makes a uniquely named file and feeds each block to both the file and the
 * digest. mFolder, mName and mCopy together identify the copy. Remove unlinks it by name through
 * the folder descriptor and closes it, and the destructor calls Remove, so a failed or dropped
 * copy leaves no file.
 */
#include "platform/helper/StagedImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "basictools/DescriptorWrite.h"
#include "platform/system/FolderNames.h"

namespace Velmora::Helper
{
using Velmora::Platform::FileDescriptor;

const char* const StagedImage::kStagingFolderName = "com.Velmora.UpdaterHelper.staging";

namespace
{
constexpr std::size_t kBlockSize = 1024 * 1024;

// The staging folder, root's and 0700, held; made when missing.
FileDescriptor OpenStagingFolder(int helperToolsFolder, bool create, std::string* error)
{
    // EEXIST is tolerated, so an existing folder is accepted here and then passes the same
    // ownership check below as a new one.
    if (create && ::mkdirat(helperToolsFolder, StagedImage::kStagingFolderName, 0700) != 0 && errno != EEXIST)
    {
        *error = std::string("cannot make the staging folder: ") + std::strerror(errno);
        return FileDescriptor();
    }
    // O_NOFOLLOW refuses a symbolic link in the folder's place, and O_DIRECTORY refuses anything
    // that is not a folder.
    FileDescriptor folder(
        ::openat(helperToolsFolder, StagedImage::kStagingFolderName, O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
    struct stat info;
    // The checks short-circuit, so fstat runs only on an opened descriptor. A folder whose owner
    // is not uid 0 is refused, and fchmod resets a looser mode back to 0700.
    if (!folder.Valid() || ::fstat(folder.Get(), &info) != 0 || info.st_uid != 0 || ::fchmod(folder.Get(), 0700) != 0)
    {
        *error = "the staging folder is missing or not root's";
        return FileDescriptor();
    }
    return folder;
}

// Each byte becomes two lowercase digits, high nibble first: 0x3f gives "3f", and the 32 bytes of
// a SHA-256 give 64 characters.
std::string Hex(const unsigned char* bytes, unsigned int count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < count; ++i)
    {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}
} // namespace

StagedImage::~StagedImage()
{
    Remove();
}

void StagedImage::Remove()
{
    // Without a name there is nothing to unlink. mCopy is closed either way, while mFolder stays
    // open for a later Copy.
    if (mFolder.Valid() && !mName.empty())
        ::unlinkat(mFolder.Get(), mName.c_str(), 0);
    mName.clear();
    mCopy.Reset();
}

void StagedImage::RemoveLeftovers(int helperToolsFolder)
{
    std::string ignored;
    // Opened without create, so a missing folder, or one that fails the ownership check, leaves
    // nothing to do, and its error text is dropped.
    const FileDescriptor folder = OpenStagingFolder(helperToolsFolder, false, &ignored);
    std::vector<std::string> names;
    if (!folder.Valid() || !Velmora::Platform::FolderNames(folder.Get(), &names))
        return;
    // Flag 0 unlinks files only, so any subfolder in the staging folder stays.
    for (const std::string& name : names)
        ::unlinkat(folder.Get(), name.c_str(), 0);
}

bool StagedImage::Copy(int helperToolsFolder, int source, std::string* error)
{
    // Runs first so that calling Copy again on the same object never leaves the previous copy
    // behind.
    Remove();
    struct stat info;
    // The check applies to the descriptor actually passed, not to a path that could name another
    // file.
    if (::fstat(source, &info) != 0 || !S_ISREG(info.st_mode))
    {
        *error = "the disk image is not a regular file";
        return false;
    }
    mFolder = OpenStagingFolder(helperToolsFolder, true, error);
    struct statvfs space;
    if (!mFolder.Valid())
        return false;
    if (::fstatvfs(mFolder.Get(), &space) != 0)
    {
        *error = std::string("cannot measure the free space: ") + std::strerror(errno);
        return false;
    }
    // The size is measured once. The loop copies exactly this many bytes, so bytes appended to the
    // source later are not copied.
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t available = std::uint64_t(space.f_bavail) * space.f_frsize;
    // Comparing with the reserve first keeps the subtraction from wrapping. With 100 MiB free and
    // the 64 MiB reserve, images up to 36 MiB fit.
    if (available < kFreeSpaceReserve || size > available - kFreeSpaceReserve)
    {
        *error = "the disk image (" + std::to_string(size) + " bytes) does not fit the free space";
        return false;
    }

    // The process id and this counter give each copy its own name, and O_EXCL below refuses a name
    // that already exists instead of reusing that file.
    static std::atomic<unsigned> counter{0};
    const std::string name = "image-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".dmg";
    mCopy =
        FileDescriptor(::openat(mFolder.Get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!mCopy.Valid())
    {
        *error = std::string("cannot make the staging copy: ") + std::strerror(errno);
        return false;
    }
    // Set only once the file exists, so Remove unlinks only a file this object made.
    mName = name;

    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::vector<char> block(kBlockSize);
    // copied starts false when the context cannot be made or initialised, and the loop is then
    // skipped.
    bool copied = digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) == 1;
    std::uint64_t done = 0;
    // Read at explicit offsets: the sender shares the descriptor's offset and may move it.
    while (copied && done < size)
    {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        const ssize_t n = ::pread(source, block.data(), want, static_cast<off_t>(done));
        // done is unchanged, so an interrupted read is retried at the same offset.
        if (n < 0 && errno == EINTR)
            continue;
        // A zero read before done reaches size means the source got shorter than the size measured
        // at the start.
        if (n <= 0)
        {
            *error = n == 0 ? "the disk image shrank while it was copied"
                            : std::string("cannot read the disk image: ") + std::strerror(errno);
            copied = false;
            break;
        }
        // The file and the digest get the same n bytes, so the hash covers exactly what the copy
        // holds.
        if (!WriteAll(mCopy.Get(), std::string_view(block.data(), static_cast<std::size_t>(n))) ||
            EVP_DigestUpdate(digest.get(), block.data(), static_cast<std::size_t>(n)) != 1)
        {
            *error = std::string("cannot write the staging copy: ") + std::strerror(errno);
            copied = false;
            break;
        }
        done += static_cast<std::uint64_t>(n);
    }
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (copied && EVP_DigestFinal_ex(digest.get(), hash, &length) != 1)
    {
        *error = "cannot hash the staging copy";
        copied = false;
    }
    if (!copied)
    {
        // Any failure unlinks and closes the partial copy, and leaves the earlier size and hash
        // unchanged.
        Remove();
        return false;
    }
    mSize = done;
    mSha256 = Hex(hash, length);
    return true;
}
} // namespace Velmora::Helper
