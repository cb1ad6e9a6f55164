/*
 * Extracts an archive in two passes over the file. Check reads every header, refuses the whole
 * archive at the first unsafe entry through CheckEntry, and sums sizes into a Plan. Write reopens
 * the archive, checks each entry again, rewrites its name to an absolute path under the
 * destination, and streams its data through libarchive's disk writer. The Plan only feeds
 * progress. Extract resolves the destination to its real path first, and calls Write only after
 * Check succeeds, so a refused archive writes nothing.
 */
#include "platform/SafeExtractor.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace Velmora::Platform
{
namespace
{
using ReaderPtr = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriterPtr = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Each reader enables one format only, so an archive of the other format fails to open or read. On
// failure the reader is returned null with the reason in *error.
ReaderPtr OpenReader(const fs::path& archivePath, ArchiveFormat format, std::string* error)
{
    ReaderPtr reader(archive_read_new(), &archive_read_free);
    if (format == ArchiveFormat::kPackage)
        archive_read_support_format_xar(reader.get());
    else
        archive_read_support_format_iso9660(reader.get());
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
    {
        *error = "cannot open " + archivePath.string() + ": " + archive_error_string(reader.get());
        reader.reset();
    }
    return reader;
}

// The entry name without a leading "./" and trailing "/"; empty for the archive's root.
std::string Normalise(std::string name)
{
    // Example: "././a//" loses both "./" prefixes and both trailing slashes and becomes "a"; "./"
    // becomes empty, and "." is also returned as empty.
    while (name.rfind("./", 0) == 0)
        name.erase(0, 2);
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    return name == "." ? std::string() : name;
}

// The parts of a relative path with "." removed and ".." applied; false when it climbs
// above its start.
bool Resolve(const fs::path& relative, std::vector<std::string>* parts)
{
    // Example: from parts [d], "../x" pops d and pushes x, which is accepted, while "../../x"
    // tries to pop from an empty list and returns false.
    for (const fs::path& part : relative)
    {
        const std::string text = part.string();
        if (text.empty() || text == ".")
            continue;
        if (text == "..")
        {
            if (parts->empty())
                return false;
            parts->pop_back();
        }
        else
        {
            parts->push_back(text);
        }
    }
    return true;
}

bool HasParentPart(const fs::path& path)
{
    // Only a part that is exactly ".." counts, so a name such as "a..b" passes.
    return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}
}  // namespace

bool SafeExtractor::CheckEntry(const std::string& name, const char* symlink, const char* hardlink,
                               std::string* error) const
{
    const fs::path path(name);
    // An empty name reaches this point only for a root entry that is not a folder, and it is
    // refused.
    if (name.empty() || path.is_absolute() || HasParentPart(path))
    {
        *error = "refused entry with an unsafe path: " + name;
        return false;
    }
    // Reserved names are compared with the first part only: ".attached-disk-image" is refused at
    // the top, but "a/.attached-disk-image" passes.
    const std::string top = path.begin()->string();
    if (std::find(mOptions.reservedNames.begin(), mOptions.reservedNames.end(), top) != mOptions.reservedNames.end())
    {
        *error = "refused entry with a reserved name: " + name;
        return false;
    }
    if (hardlink != nullptr)
    {
        // A hard link target is normalised like entry names and must stay relative without "..",
        // because Write rebases it under the destination.
        const fs::path target(Normalise(hardlink));
        if (target.empty() || target.is_absolute() || HasParentPart(target))
        {
            *error = "refused hard link that leaves the archive: " + name;
            return false;
        }
    }
    // A symbolic link's target is resolved from the link's own folder. The parent cannot hold
    // "..", because the name check above excludes it, so only the target can climb. Absolute
    // targets are refused even when they point inside the destination.
    if (symlink != nullptr && !mOptions.linksMayLeave)
    {
        const fs::path target(symlink);
        std::vector<std::string> parts;
        Resolve(path.parent_path(), &parts);
        if (target.empty() || target.is_absolute() || !Resolve(target, &parts))
        {
            *error = "refused link that leaves the target: " + name + " -> " + symlink;
            return false;
        }
    }
    return true;
}

bool SafeExtractor::Check(const fs::path& archivePath, Plan* plan, std::string* error) const
{
    ReaderPtr reader = OpenReader(archivePath, mOptions.format, error);
    if (!reader)
        return false;
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN)
    {
        const std::string name = Normalise(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
        // Only the archive's root folder is skipped: it is neither checked nor counted.
        if (name.empty() && archive_entry_filetype(entry) == AE_IFDIR)
            continue;
        if (!CheckEntry(name, archive_entry_symlink(entry), archive_entry_hardlink(entry), error))
            return false;
        // Sizes that are unknown or zero add nothing, so an archive of links and folders has
        // totalBytes 0 and progress falls back to counting entries.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            plan->totalBytes += static_cast<unsigned long long>(archive_entry_size(entry));
        ++plan->entries;
    }
    // The loop stops on ARCHIVE_EOF or on an error; anything but EOF means the archive could not
    // be read to its end.
    if (rc != ARCHIVE_EOF)
    {
        *error = "cannot read " + archivePath.string() + ": " + archive_error_string(reader.get());
        return false;
    }
    return true;
}

bool SafeExtractor::Write(const fs::path& archivePath, const fs::path& destination, const Plan& plan,
                          std::string* error) const
{
    // Reopened for a second reading: a libarchive reader only moves forward.
    ReaderPtr reader = OpenReader(archivePath, mOptions.format, error);
    if (!reader)
        return false;
    WriterPtr writer(archive_write_disk_new(), &archive_write_free);
    // Names are checked above and carry the destination as an absolute prefix.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    archive_write_disk_set_standard_lookup(writer.get());

    unsigned long long doneBytes = 0;
    std::size_t doneEntries = 0;
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN)
    {
        const std::string name = Normalise(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
        // Empty names are skipped here whatever their type.
        if (name.empty())
            continue;
        // Checked again: the archive file may have changed since the first pass.
        if (!CheckEntry(name, archive_entry_symlink(entry), archive_entry_hardlink(entry), error))
            return false;
        // The name is relative and holds no "..", so destination / name stays under the
        // destination, for example /real/dest/a/b.
        archive_entry_set_pathname(entry, (destination / name).c_str());
        // Hard link targets are rebased the same way, because the disk writer looks them up as
        // paths.
        if (const char* hardlink = archive_entry_hardlink(entry))
            archive_entry_set_hardlink(entry, (destination / Normalise(hardlink)).c_str());
        // Masking with 0777 drops the set-user-id, set-group-id and sticky bits: 04755 becomes
        // 0755.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

        // Only ARCHIVE_FAILED and ARCHIVE_FATAL rank below ARCHIVE_WARN, so warnings let
        // extraction go on.
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
        {
            *error = "cannot write " + name + ": " + archive_error_string(writer.get());
            return false;
        }
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int dataRc;
        // Folders and links have no data, so the first call returns ARCHIVE_EOF. The offset is
        // passed through so sparse blocks land where they belong.
        while ((dataRc = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK)
        {
            if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
            {
                *error = "cannot write " + name + ": " + archive_error_string(writer.get());
                return false;
            }
            doneBytes += size;
        }
        if (dataRc != ARCHIVE_EOF)
        {
            *error = "cannot read " + name + ": " + archive_error_string(reader.get());
            return false;
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
        {
            *error = "cannot finish " + name + ": " + archive_error_string(writer.get());
            return false;
        }
        ++doneEntries;
        if (mOptions.progress)
        {
            // Progress is the share of bytes written, or of entries when no sizes were known;
            // max(…, 1) avoids dividing by zero. Example: 200 of 800 bytes gives 25, and 1 of 4
            // entries with no sizes also gives 25. The min keeps it at 100 when the data outgrows
            // the headers.
            const double share = plan.totalBytes > 0 ? double(doneBytes) / double(plan.totalBytes)
                                                     : double(doneEntries) / double(std::max<std::size_t>(plan.entries, 1));
            mOptions.progress(std::min(100.0, 100.0 * share));
        }
    }
    if (rc != ARCHIVE_EOF)
    {
        *error = "cannot read " + archivePath.string() + ": " + archive_error_string(reader.get());
        return false;
    }
    // Closing applies work the disk writer defers until the end, so a failure there still fails
    // the extraction.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
    {
        *error = std::string("cannot finish writing: ") + archive_error_string(writer.get());
        return false;
    }
    return true;
}

bool SafeExtractor::Extract(const fs::path& archivePath, const fs::path& destination, std::string* error) const
{
    // Links are looked for below the destination only: its own path is resolved first.
    boost::system::error_code fsError;
    // canonical fails when the destination does not exist, and otherwise resolves any links in its
    // own path.
    const fs::path resolved = fs::canonical(destination, fsError);
    if (fsError)
    {
        *error = "cannot use " + destination.string() + ": " + fsError.message();
        return false;
    }
    Plan plan;
    return Check(archivePath, &plan, error) && Write(archivePath, resolved, plan, error);
}
}  // namespace Velmora::Platform
