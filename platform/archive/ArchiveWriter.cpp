/*
 * Writes a folder tree into a new xar or ISO 9660 archive. WriteFolderArchive walks the folder
 * recursively and passes each entry to WriteEntry, which lstats it, builds a header owned by root
 * and copies a regular file's bytes. The archive is built at "output.partial" and renamed over
 * output only after every entry and the close have succeeded; otherwise the partial file is
 * removed and output is left alone.
 */
#include "platform/archive/ArchiveWriter.h"

#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <memory>

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace Velmora::Platform
{
namespace
{
using ArchivePtr = std::unique_ptr<archive, decltype(&archive_write_free)>;
using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// Passing nullptr as the "joliet" value turns that option off, leaving the Rock Ridge names.
bool Configure(archive* writer, ArchiveFormat format)
{
    if (format == ArchiveFormat::kPackage)
        return archive_write_set_format_xar(writer) == ARCHIVE_OK;
    // Rock Ridge (on by default) keeps names, modes, links and deep folders; Joliet
    // names would only add length limits.
    return archive_write_set_format_iso9660(writer) == ARCHIVE_OK &&
           archive_write_set_format_option(writer, "iso9660", "joliet", nullptr) == ARCHIVE_OK;
}

bool WriteEntry(archive* writer, const fs::path& file, const std::string& name, std::string* error)
{
    struct stat info;
    // lstat describes a link itself rather than what it points to, so links are stored as links.
    if (::lstat(file.c_str(), &info) != 0)
    {
        *error = "cannot read " + file.string();
        return false;
    }
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode))
        return true; // sockets, devices and pipes have no place in an archive of files

    EntryPtr entry(archive_entry_new(), &archive_entry_free);
    // Mode, size and times come from lstat; owner and group are then set to 0, so every entry is
    // owned by root whoever built the archive.
    archive_entry_copy_stat(entry.get(), &info);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    // The link count on disk is not carried over: folders get 2 and everything else gets 1.
    archive_entry_set_nlink(entry.get(), S_ISDIR(info.st_mode) ? 2 : 1);
    if (S_ISLNK(info.st_mode))
    {
        boost::system::error_code linkError;
        const fs::path target = fs::read_symlink(file, linkError);
        if (linkError)
        {
            *error = "cannot read the link " + file.string();
            return false;
        }
        archive_entry_set_symlink(entry.get(), target.string().c_str());
        // A link's content is its target, so it has no data bytes.
        archive_entry_set_size(entry.get(), 0);
    }
    else if (S_ISDIR(info.st_mode))
    {
        archive_entry_set_size(entry.get(), 0);
    }
    if (archive_write_header(writer, entry.get()) < ARCHIVE_WARN)
    {
        *error = "cannot store " + name + ": " + archive_error_string(writer);
        return false;
    }
    // Only regular files have data to copy after the header.
    if (!S_ISREG(info.st_mode))
        return true;

    std::ifstream input(file.string(), std::ios::binary);
    char buffer[64 * 1024];
    // Exactly the size lstat reported is copied: a 100 KiB file is copied as 64 KiB and then 36
    // KiB. A file that shrinks meanwhile leaves bytes remaining and fails; bytes added after lstat
    // are not stored.
    la_int64_t remaining = info.st_size;
    while (remaining > 0 && input)
    {
        input.read(buffer, std::min<la_int64_t>(remaining, sizeof(buffer)));
        const std::streamsize got = input.gcount();
        // archive_write_data returns the number of bytes it took, so a short count also stops the
        // copy.
        if (got <= 0 || archive_write_data(writer, buffer, static_cast<size_t>(got)) != got)
            break;
        remaining -= got;
    }
    if (remaining != 0)
    {
        *error = "cannot store the contents of " + file.string();
        return false;
    }
    return true;
}
} // namespace

bool WriteFolderArchive(const fs::path& folder, const fs::path& output, ArchiveFormat format, std::string* error)
{
    boost::system::error_code fsError;
    // is_directory follows links, so folder may itself be a link to a folder.
    if (!fs::is_directory(folder, fsError))
    {
        *error = folder.string() + " is not a folder";
        return false;
    }
    const fs::path partial = output.string() + ".partial";
    ArchivePtr writer(archive_write_new(), &archive_write_free);
    if (!Configure(writer.get(), format) || archive_write_open_filename(writer.get(), partial.c_str()) != ARCHIVE_OK)
    {
        *error = "cannot write " + output.string() + ": " + archive_error_string(writer.get());
        return false;
    }

    bool written = true;
    // Without follow_directory_symlink, links to folders are stored as links and not descended
    // into. A folder comes before its contents, and folder itself is not listed, so there is no
    // root entry.
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, fsError), end;
    for (; written && !fsError && it != end; it.increment(fsError))
    {
        // Example: folder/a/b is stored as "a/b", with forward slashes.
        const fs::path relative = it->path().lexically_relative(folder);
        written = WriteEntry(writer.get(), it->path(), relative.generic_string(), error);
    }
    // A listing error is reported only when no entry failed first, so *error keeps the first
    // cause.
    if (written && fsError)
    {
        *error = "cannot list " + folder.string() + ": " + fsError.message();
        written = false;
    }
    // The archive is closed even after a failure so it is released, but a close error is reported
    // only when nothing failed before it.
    if (archive_write_close(writer.get()) != ARCHIVE_OK && written)
    {
        *error = "cannot finish " + output.string() + ": " + archive_error_string(writer.get());
        written = false;
    }
    if (!written)
    {
        fs::remove(partial, fsError);
        return false;
    }
    // rename replaces output in one step, so output is either the old file or the complete
    // archive.
    fs::rename(partial, output, fsError);
    if (fsError)
    {
        *error = "cannot write " + output.string() + ": " + fsError.message();
        fs::remove(partial, fsError);
        return false;
    }
    return true;
}
} // namespace Velmora::Platform
