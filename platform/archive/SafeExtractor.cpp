#include "platform/archive/SafeExtractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "platform/system/FileDescriptor.h"

namespace fs = boost::filesystem;

namespace Velmora::Platform
{
namespace
{
using ReaderPtr = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Parts = std::vector<std::string>;

// Links met while working out where one link leads; more means a loop.
constexpr int kMaxLinksFollowed = 40;

// Space left free after an archive is laid out: 1% of the file system, at most this.
constexpr unsigned long long kMaxReserve = 64ULL << 20;

// Bytes read from the archive at a time: large blocks halve the system calls of a big
// install against 64 KiB ones.
constexpr size_t kReadBlock = 1 << 20;

// Bytes of a file written between two requests to the disk to start writing them out.
constexpr la_int64_t kFlushStep = 8 << 20;

ReaderPtr OpenReader(const fs::path& archivePath, ArchiveFormat format, std::string* error)
{
    ReaderPtr reader(archive_read_new(), &archive_read_free);
    if (format == ArchiveFormat::kPackage)
        archive_read_support_format_xar(reader.get());
    else
        archive_read_support_format_iso9660(reader.get());
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), kReadBlock) != ARCHIVE_OK)
    {
        *error = "cannot open " + archivePath.string() + ": " + archive_error_string(reader.get());
        reader.reset();
    }
    return reader;
}

// The entry name without a leading "./" and trailing "/"; empty for the archive's root.
std::string Normalise(std::string name)
{
    while (name.rfind("./", 0) == 0)
        name.erase(0, 2);
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    return name == "." ? std::string() : name;
}

std::string EntryName(archive_entry* entry)
{
    return Normalise(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
}

// The parts of a relative path, "." and empty parts left out, ".." kept.
Parts Split(const std::string& path)
{
    Parts parts;
    std::size_t start = 0;
    while (start <= path.size())
    {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

Parts Parent(Parts parts)
{
    parts.pop_back();
    return parts;
}

bool HasControlCharacter(const std::string& text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool IsUnsafePath(const std::string& path)
{
    const Parts parts = Split(path);
    return path.empty() || path.front() == '/' || parts.empty() ||
           std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// What the destination shows while an archive goes in: what the archive has added so
// far and, for any other name, what is on disk below the held destination.
class TreeView
{
public:
    explicit TreeView(const HeldFolder& root) : mRoot(root) {}

    // Adds an entry. A link added later can change where an earlier one leads: when
    // the entry is a link or takes the place of one, the links whose way passed its name
    // are followed again. False, with the first link that now leads outside in *leaving
    // (its names), when there is one.
    bool Add(const Parts& parts, archive_entry* entry, Parts* leaving)
    {
        const bool wasLink = LinkAt(parts).has_value();
        Added& added = mAdded[parts];
        const char* link = archive_entry_symlink(entry);
        added.link = link ? std::optional<std::string>(link) : std::nullopt;
        added.file = !link && archive_entry_filetype(entry) != AE_IFDIR;

        std::set<Parts> again;
        if (link)
            again.insert(parts);
        if (const auto dependents = mDependents.find(parts); (link || wasLink) && dependents != mDependents.end())
            again.insert(dependents->second.begin(), dependents->second.end());
        for (const Parts& linkParts : again)
        {
            const std::optional<std::string>& target = mAdded[linkParts].link;
            std::vector<Parts> passed;
            if (!target)
                continue; // no longer a link
            if (!LeadsInside(Parent(linkParts), *target, &passed))
            {
                *leaving = linkParts;
                return false;
            }
            for (const Parts& name : passed)
                mDependents[name].insert(linkParts);
        }
        return true;
    }

    // The target of the link that parts name, if they name one.
    std::optional<std::string> LinkAt(const Parts& parts) const
    {
        if (const auto added = mAdded.find(parts); added != mAdded.end())
            return added->second.link;
        std::string ignored;
        const HeldFolder parent = mRoot.Below(Parent(parts), nullptr, &ignored);
        struct stat info;
        if (!parent.IsOpen() || ::fstatat(parent.Descriptor(), parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(info.st_mode))
            return std::nullopt;
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(parent.Descriptor(), parts.back().c_str(), target.data(), target.size());
        target.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        return target; // empty when unreadable: leads nowhere safe
    }

    // True when a folder on the way to parts is a link.
    bool BelowLink(const Parts& parts) const
    {
        for (std::size_t count = 1; count < parts.size(); ++count)
            if (LinkAt(Parts(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count))))
                return true;
        return false;
    }

    bool IsAddedFile(const Parts& parts) const
    {
        const auto added = mAdded.find(parts);
        return added != mAdded.end() && added->second.file;
    }

    // True when target, read from the folder at from, stays below the destination,
    // each link on the way followed where it leads. The names looked at on the way are
    // added to *passed.
    bool LeadsInside(Parts from, const std::string& target, std::vector<Parts>* passed = nullptr) const
    {
        if (target.empty() || target.front() == '/')
            return false;
        const Parts split = Split(target);
        std::deque<std::string> pending(split.begin(), split.end());
        int linksFollowed = 0;
        while (!pending.empty())
        {
            const std::string part = pending.front();
            pending.pop_front();
            if (part == "..")
            {
                if (from.empty())
                    return false;
                from.pop_back();
                continue;
            }
            from.push_back(part);
            if (passed)
                passed->push_back(from);
            const std::optional<std::string> link = LinkAt(from);
            if (!link)
                continue;
            if (++linksFollowed > kMaxLinksFollowed || link->empty() || link->front() == '/')
                return false;
            from.pop_back();
            const Parts linkParts = Split(*link);
            pending.insert(pending.begin(), linkParts.begin(), linkParts.end());
        }
        return true;
    }

private:
    struct Added
    {
        std::optional<std::string> link;
        bool file = false;
    };

    const HeldFolder& mRoot;
    std::map<Parts, Added> mAdded;
    std::map<Parts, std::set<Parts>> mDependents; // name -> links whose way passes it
};

bool IsFileFolderOrLink(archive_entry* entry)
{
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry))
        return type == AE_IFREG || type == 0;
    return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
}

// Checks an entry against what the archive has added before it, then adds it.
bool CheckAndAdd(const std::string& name, archive_entry* entry, const SafeExtractor::Options& options, TreeView& view,
                 std::string* error)
{
    const std::vector<std::string>& reservedNames = options.reservedNames;
    if (IsUnsafePath(name))
    {
        *error = "refused entry with an unsafe path: " + name;
        return false;
    }
    const char* symlink = archive_entry_symlink(entry);
    if (HasControlCharacter(name) || (symlink && HasControlCharacter(symlink)))
    {
        *error = "refused entry with a control character in its name";
        return false;
    }
    if (archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry) &&
        !archive_entry_size_is_set(entry))
    {
        *error = "refused file without a declared size: " + name;
        return false;
    }
    const Parts parts = Split(name);
    if (std::find(reservedNames.begin(), reservedNames.end(), parts.front()) != reservedNames.end())
    {
        *error = "refused entry with a reserved name: " + name;
        return false;
    }
    if (!IsFileFolderOrLink(entry))
    {
        *error = "refused entry that is not a file, folder or link: " + name;
        return false;
    }
    if (view.BelowLink(parts))
    {
        *error = "refused entry inside a link: " + name;
        return false;
    }
    if (const char* hardlink = archive_entry_hardlink(entry))
    {
        const std::string target = Normalise(hardlink);
        if (IsUnsafePath(target) || !view.IsAddedFile(Split(target)))
        {
            *error = "refused hard link that leaves the archive: " + name;
            return false;
        }
    }
    if (symlink && !options.linksMayLeave && !view.LeadsInside(Parent(parts), symlink))
    {
        *error = "refused link that leaves the target: " + name + " -> " + symlink;
        return false;
    }
    Parts leaving;
    if (view.Add(parts, entry, &leaving) || options.linksMayLeave)
        return true;
    *error = "refused link that leaves the target: " + JoinNames(leaving) + " -> " + *view.LinkAt(leaving) +
             (leaving == parts ? "" : " (once " + name + " is in place)");
    return false;
}

std::optional<timespec> ModificationTime(archive_entry* entry)
{
    if (!archive_entry_mtime_is_set(entry))
        return std::nullopt;
    return timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
}

void SetTimes(int descriptor, const char* name, const std::optional<timespec>& time)
{
    if (!time)
        return;
    const timespec times[2] = {*time, *time};
    if (name)
        ::utimensat(descriptor, name, times, AT_SYMLINK_NOFOLLOW);
    else
        ::futimens(descriptor, times);
}

// Lays entries below a held destination. Folders it makes get their final mode and
// time at the end, deepest first, so that a read-only folder can still be filled.
class EntryWriter
{
public:
    EntryWriter(const HeldFolder& root, bool readOnly, bool durable)
        : mRoot(root), mReadOnly(readOnly), mDurable(durable), mUmask(::umask(0))
    {
        ::umask(mUmask);
    }

    // Writes one checked entry, its contents read from reader; *bytes grows by them.
    bool Write(archive* reader, archive_entry* entry, const Parts& parts, unsigned long long* bytes, std::string* error)
    {
        std::vector<Parts> created;
        const HeldFolder parent = mRoot.Below(Parent(parts), &created, error);
        for (const Parts& folder : created)
            mMadeFolders.emplace(folder, MadeFolder{});
        if (!parent.IsOpen())
            return false;
        const std::string& name = parts.back();
        const std::string shown = JoinNames(parts);
        if (archive_entry_filetype(entry) == AE_IFDIR && !archive_entry_hardlink(entry))
            return WriteFolder(parent, parts, entry, error);
        if (!RemoveOld(parent, name, shown, error))
            return false;
        if (const char* symlink = archive_entry_symlink(entry))
        {
            if (::symlinkat(symlink, parent.Descriptor(), name.c_str()) != 0)
                return Fail("cannot write " + shown, error);
            SetTimes(parent.Descriptor(), name.c_str(), ModificationTime(entry));
            return true;
        }
        if (const char* hardlink = archive_entry_hardlink(entry))
        {
            const Parts target = Split(Normalise(hardlink));
            const HeldFolder targetFolder = mRoot.Below(Parent(target), nullptr, error);
            if (!targetFolder.IsOpen())
                return false;
            if (::linkat(targetFolder.Descriptor(), target.back().c_str(), parent.Descriptor(), name.c_str(), 0) != 0)
                return Fail("cannot write " + shown, error);
            return true;
        }
        return WriteFile(reader, parent, entry, parts, bytes, error);
    }

    // Gives the folders made their final mode and time; when durable, flushes them and
    // the root to disk (the files were flushed as they were written).
    bool Finish(std::string* error)
    {
        std::vector<std::pair<Parts, MadeFolder>> folders(mMadeFolders.begin(), mMadeFolders.end());
        std::stable_sort(folders.begin(), folders.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        for (const auto& [parts, folder] : folders)
        {
            const HeldFolder held = mRoot.Below(parts, nullptr, error);
            if (!held.IsOpen())
                return false;
            struct stat info;
            if (::fstat(held.Descriptor(), &info) != 0 ||
                ::fchmod(held.Descriptor(), FinalMode(folder.mode.value_or(info.st_mode & 0777))) != 0)
                return Fail("cannot finish " + JoinNames(parts), error);
            SetTimes(held.Descriptor(), nullptr, folder.time);
            if (mDurable && ::fsync(held.Descriptor()) != 0)
                return Fail("cannot flush " + JoinNames(parts), error);
        }
        if (mDurable && ::fsync(mRoot.Descriptor()) != 0)
            return Fail("cannot flush the folder written into", error);
        return true;
    }

private:
    struct MadeFolder
    {
        std::optional<mode_t> mode; // unset: as made on the way to an entry
        std::optional<timespec> time;
    };

    static bool Fail(const std::string& what, std::string* error)
    {
        *error = what + ": " + std::strerror(errno);
        return false;
    }

    mode_t FinalMode(mode_t mode) const { return mReadOnly ? mode & ~mode_t(0222) : mode; }

    // Makes way for a new file or link; a folder in the way stays and fails the entry.
    static bool RemoveOld(const HeldFolder& parent, const std::string& name, const std::string& shown,
                          std::string* error)
    {
        if (::unlinkat(parent.Descriptor(), name.c_str(), 0) == 0 || errno == ENOENT)
            return true;
        return Fail("cannot replace " + shown, error);
    }

    // A new folder is made open to its owner only, to be filled; it gets its own mode
    // at the end. An existing folder stays as it is, unless this run made it.
    bool WriteFolder(const HeldFolder& parent, const Parts& parts, archive_entry* entry, std::string* error)
    {
        const bool made = ::mkdirat(parent.Descriptor(), parts.back().c_str(), S_IRWXU) == 0;
        if (!made && errno != EEXIST)
            return Fail("cannot write " + JoinNames(parts), error);
        if (!parent.Below({parts.back()}, nullptr, error).IsOpen())
            return false;
        if (!made && mMadeFolders.count(parts) == 0)
            return true;
        MadeFolder& record = mMadeFolders[parts];
        record.mode = archive_entry_perm(entry) & 0777 & ~mUmask;
        record.time = ModificationTime(entry);
        return true;
    }

    bool WriteFile(archive* reader, const HeldFolder& parent, archive_entry* entry, const Parts& parts,
                   unsigned long long* bytes, std::string* error)
    {
        const std::string shown = JoinNames(parts);
        const mode_t mode = FinalMode(archive_entry_perm(entry) & 0777);
        const FileDescriptor file(::openat(parent.Descriptor(), parts.back().c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file.Valid())
            return Fail("cannot write " + shown, error);
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        la_int64_t end = 0;
        la_int64_t flushedTo = 0;
        int rc;
        while ((rc = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK)
        {
            // Durable: the disk writes what came so far while the next blocks are read, so
            // that the flush at the end has little left to wait for.
            if (offset + static_cast<la_int64_t>(size) > archive_entry_size(entry))
            {
                *error = "refused " + shown + ": it expands beyond its declared size";
                return false;
            }
            if (mDurable && end - flushedTo >= kFlushStep)
            {
                ::sync_file_range(file.Get(), flushedTo, end - flushedTo, SYNC_FILE_RANGE_WRITE);
                flushedTo = end;
            }
            for (size_t done = 0; done < size;)
            {
                const ssize_t n = ::pwrite(file.Get(), static_cast<const char*>(block) + done, size - done,
                                           offset + static_cast<la_int64_t>(done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return Fail("cannot write " + shown, error);
                done += static_cast<size_t>(n);
            }
            *bytes += size;
            end = std::max<la_int64_t>(end, offset + static_cast<la_int64_t>(size));
        }
        if (rc != ARCHIVE_EOF)
        {
            *error = "cannot read " + shown + ": " + archive_error_string(reader);
            return false;
        }
        // A file that ends in a hole gets its full length.
        const la_int64_t length = std::max(end, archive_entry_size(entry));
        if (::ftruncate(file.Get(), length) != 0)
            return Fail("cannot write " + shown, error);
        SetTimes(file.Get(), nullptr, ModificationTime(entry));
        if (mDurable && ::fsync(file.Get()) != 0)
            return Fail("cannot flush " + shown, error);
        return true;
    }

    const HeldFolder& mRoot;
    const bool mReadOnly;
    const bool mDurable;
    const mode_t mUmask;
    std::map<Parts, MadeFolder> mMadeFolders;
};
} // namespace

bool SafeExtractor::Check(const fs::path& archivePath, const HeldFolder& destination, Plan* plan,
                          std::string* error) const
{
    ReaderPtr reader = OpenReader(archivePath, mOptions.format, error);
    if (!reader)
        return false;
    TreeView view(destination);
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN)
    {
        const std::string name = EntryName(entry);
        if (name.empty() && archive_entry_filetype(entry) == AE_IFDIR)
            continue;
        if (!CheckAndAdd(name, entry, mOptions, view, error))
            return false;
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            plan->totalBytes += static_cast<unsigned long long>(archive_entry_size(entry));
        ++plan->entries;
    }
    if (rc != ARCHIVE_EOF)
    {
        *error = "cannot read " + archivePath.string() + ": " + archive_error_string(reader.get());
        return false;
    }
    return true;
}

bool SafeExtractor::Write(const fs::path& archivePath, const HeldFolder& checkedAgainst, const HeldFolder& writeInto,
                          const Plan& plan, std::string* error) const
{
    ReaderPtr reader = OpenReader(archivePath, mOptions.format, error);
    if (!reader)
        return false;
    TreeView view(checkedAgainst);
    EntryWriter writer(writeInto, mOptions.readOnly, mOptions.durable);
    unsigned long long doneBytes = 0;
    std::size_t doneEntries = 0;
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN)
    {
        const std::string name = EntryName(entry);
        if (name.empty())
            continue;
        // Checked again: the archive file may have changed since the first pass.
        if (!CheckAndAdd(name, entry, mOptions, view, error))
            return false;
        if (!writer.Write(reader.get(), entry, Split(name), &doneBytes, error))
            return false;
        ++doneEntries;
        if (mOptions.progress)
        {
            const double share = plan.totalBytes > 0
                                     ? double(doneBytes) / double(plan.totalBytes)
                                     : double(doneEntries) / double(std::max<std::size_t>(plan.entries, 1));
            mOptions.progress(std::min(100.0, 100.0 * share));
        }
    }
    if (rc != ARCHIVE_EOF)
    {
        *error = "cannot read " + archivePath.string() + ": " + archive_error_string(reader.get());
        return false;
    }
    return writer.Finish(error);
}

bool SafeExtractor::HasRoom(const HeldFolder& writeInto, const Plan& plan, std::string* error)
{
    struct statvfs space;
    if (::fstatvfs(writeInto.Descriptor(), &space) != 0)
    {
        *error = std::string("cannot tell the free space: ") + std::strerror(errno);
        return false;
    }
    // Free space as others than root see it: root's reserved blocks are not for packages.
    const unsigned long long available = static_cast<unsigned long long>(space.f_bavail) * space.f_frsize;
    const unsigned long long size = static_cast<unsigned long long>(space.f_blocks) * space.f_frsize;
    const unsigned long long reserve = std::min<unsigned long long>(kMaxReserve, size / 100);
    if (plan.totalBytes + reserve <= available)
        return true;
    *error = "refused: it expands to " + std::to_string(plan.totalBytes) + " bytes, more than the " +
             std::to_string(available) + " bytes free less a reserve of " + std::to_string(reserve);
    return false;
}

bool SafeExtractor::Extract(const fs::path& archivePath, const HeldFolder& destination, std::string* error) const
{
    Plan plan;
    return Check(archivePath, destination, &plan, error) && HasRoom(destination, plan, error) &&
           Write(archivePath, destination, destination, plan, error);
}

bool SafeExtractor::ExtractInto(const fs::path& archivePath, const HeldFolder& destination, const HeldFolder& staging,
                                std::string* error) const
{
    Plan plan;
    return Check(archivePath, destination, &plan, error) && HasRoom(staging, plan, error) &&
           Write(archivePath, destination, staging, plan, error);
}

bool SafeExtractor::Extract(const fs::path& archivePath, const fs::path& destination, std::string* error) const
{
    const HeldFolder held = HeldFolder::Open(destination, error);
    return held.IsOpen() && Extract(archivePath, held, error);
}
} // namespace Velmora::Platform
