#include "updatemanager/src/resources/Installer.h"

#include <charconv>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "basictools/logger/CLog.h"
#include "updatemanager/src/JsonFile.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/PathExists.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/DownloadFolder.h"
#include "updatemanager/src/resources/ProductDescription.h"

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager
{
const char* const Installer::kConfirmExtension = ".confirm";
const char* const Installer::kTemporaryFileExtension = ".download";

namespace
{
// Existence test of the status computation: a failure is logged and counts as absent.
bool ExistsOrWarn(const fs::path& path, bool& failed)
{
    boost::system::error_code ec;
    const bool exists = PathExists(path, ec);
    failed = static_cast<bool>(ec);
    if (failed)
        Log()->buildLog(kManagerLogCategory, eLogWarning, "Failed to check file existence. (", ec.message(), ")");
    return exists;
}

// Digits only, fitting 64 bits; anything else is 0.
std::uint64_t ParseSize(const std::string& text)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    if (text.empty() || error != std::errc() || stop != end)
        return 0;
    return value;
}

// The confirm file's content; empty when it cannot be read.
boost::property_tree::ptree ReadConfirmFile(const fs::path& confirmFile)
{
    boost::property_tree::ptree document;
    try
    {
        ReadJsonFile(confirmFile, document, Installer::kMaxConfirmFileSize);
    }
    catch (const boost::property_tree::json_parser_error& e)
    {
        Log()->buildLog(kManagerLogCategory, eLogError, "Error reading confirm file ", confirmFile.string(), "(",
                        e.what(), ")");
        document.clear();
    }
    return document;
}

// The key of a digest in the confirm file.
const char* ConfirmKey(Digest::Algorithm algorithm)
{
    return algorithm == Digest::Algorithm::kMd5 ? "checksum" : "sha256";
}

// A member that holds a plain value; empty otherwise.
std::string ConfirmedValue(const boost::property_tree::ptree& document, const std::string& name)
{
    const auto value = document.get_child_optional(name);
    return value && value->empty() ? value->data() : std::string();
}
} // namespace

Installer::Installer() = default;

Installer::Installer(const std::string& url, const fs::path& file, UpdateStatus status)
    : Installer(url, file, status, std::string(), std::string())
{
}

Installer::Installer(const std::string& url, const fs::path& file, UpdateStatus status, const std::string& localVersion,
                     const std::string& latestVersion)
    : mDownloadURL(url), mFile(file), mStatus(status)
{
    ComputeStatus(localVersion, latestVersion);
    mInitialized = true;
}

Installer::Installer(const Installer& other)
    : mInitialized(other.mInitialized),
      mDownloadURL(other.mDownloadURL),
      mFile(other.mFile),
      mStartingPosition(other.mStartingPosition),
      mStatus(other.mStatus.load()),
      mSilent(other.mSilent),
      mProgress(other.mProgress.load()),
      mOutcomePending(other.mOutcomePending.load()),
      mRequiredSha256(other.mRequiredSha256),
      mSignedRelease(other.mSignedRelease),
      mDownloadedSha256(other.mDownloadedSha256)
{
}

Installer& Installer::operator=(const Installer& other)
{
    mInitialized = other.mInitialized;
    mDownloadURL = other.mDownloadURL;
    mFile = other.mFile;
    mStartingPosition = other.mStartingPosition;
    mStatus.store(other.mStatus.load());
    mSilent = other.mSilent;
    mProgress.store(other.mProgress.load());
    mOutcomePending.store(other.mOutcomePending.load());
    mRequiredSha256 = other.mRequiredSha256;
    mSignedRelease = other.mSignedRelease;
    mDownloadedSha256 = other.mDownloadedSha256;
    return *this;
}

Installer::~Installer() = default;

void Installer::Init(const std::string& url, const fs::path& file, UpdateStatus status, const std::string& localVersion,
                     const std::string& latestVersion)
{
    mDownloadURL = url;
    mFile = file;
    mStatus.store(status);
    mStartingPosition = 0;
    ComputeStatus(localVersion, latestVersion);
    mInitialized = true;
}

fs::path Installer::GetConfirmFile() const
{
    return fs::path(mFile.string() + kConfirmExtension);
}

void Installer::SetURLAndFile(const std::string& url, const fs::path& file)
{
    mDownloadURL = url;
    mFile = file;
}

void Installer::ComputeStatus(const std::string& localVersion, const std::string& latestVersion)
{
    mStartingPosition = 0;
    // A running download, and a record queued on or run by the install thread,
    // are left to their worker; a completed install keeps its status until the
    // manager has collected it.
    const UpdateStatus current = mStatus.load();
    if (current == kDownloadInProgress || current == kInstallInProgress ||
        (current == kInstallComplete && mOutcomePending.load()))
        return;

    const std::uint64_t local = ProductDescription::StringVersionToInt(localVersion);
    const std::uint64_t latest = ProductDescription::StringVersionToInt(latestVersion);
    if (latest == 0)
    {
        mStatus.store(kUnknown);
        return;
    }
    if (local >= latest)
    {
        mStatus.store(kUpToDate);
        return;
    }

    const fs::path confirmFile = GetConfirmFile();
    bool failed = false;
    const bool fileExists = ExistsOrWarn(mFile, failed);
    const bool confirmExists = !failed && ExistsOrWarn(confirmFile, failed);
    if (!fileExists)
    {
        mStatus.store(kUpdateNeeded);
        return;
    }

    if (confirmExists)
    {
        const std::uint64_t size = Check::ComputeSize(mFile);
        const boost::property_tree::ptree confirmed = ReadConfirmFile(confirmFile);
        const std::uint64_t recorded = ParseSize(ConfirmedValue(confirmed, "size"));
        // The digest root checks the image against.
        const std::string sha256 = ConfirmedValue(confirmed, ConfirmKey(Digest::Algorithm::kSha256));
        const bool signedMatch = !mRequiredSha256 || (!mRequiredSha256->empty() && sha256 == *mRequiredSha256);
        // A confirm file that records no SHA-256 (written before every download computed one)
        // leaves nothing for root to check the image against: the file is verified again.
        if (size != 0 && recorded == size && signedMatch && !sha256.empty())
        {
            mDownloadedSha256 = sha256;
            mStatus.store(kInstallerAvailable);
            return;
        }
        if (!signedMatch)
        {
            // Not the file that the maker signed: nothing of it is kept to resume from.
            Log()->buildLog(kManagerLogCategory, eLogError, "The confirmed installer ", mFile.string(),
                            " does not record the signed SHA-256: it is removed");
            boost::system::error_code ec;
            fs::remove(confirmFile, ec);
            fs::remove(mFile, ec);
            if (ec)
            {
                Log()->buildLog(kManagerLogCategory, eLogError, "Failed to remove ", mFile.string(), "(", ec.message(),
                                ")");
                mStatus.store(kError);
                return;
            }
            mStatus.store(kUpdateNeeded);
            return;
        }
        boost::system::error_code ec;
        fs::remove(confirmFile, ec);
        if (ec)
            Log()->buildLog(kManagerLogCategory, eLogError, "Failed to remove ", confirmFile.string(), "(",
                            ec.message(), ")");
    }

    // Something that exists but has no size (a folder, or a file removed
    // meanwhile) cannot be resumed or installed.
    boost::system::error_code ec;
    const std::uintmax_t size = fs::file_size(mFile, ec);
    if (ec)
    {
        Log()->buildLog(kManagerLogCategory, eLogError, "Failed to measure ", mFile.string(), "(", ec.message(), ")");
        mStatus.store(kError);
        return;
    }
    mStartingPosition = size;
    mStatus.store(kDownloadPaused);
}

void Installer::ConfirmDownload(const std::vector<ComputedDigest>& digests)
{
    boost::property_tree::ptree document;
    document.put("size", std::to_string(Check::ComputeSize(mFile)));
    // The MD5 is always recorded: computed here when the download did not compute it.
    const std::string md5 = ValueOf(digests, Digest::Algorithm::kMd5);
    document.put(ConfirmKey(Digest::Algorithm::kMd5),
                 md5.empty() ? Check::ComputeDigest(mFile, Digest::Algorithm::kMd5) : md5);
    for (const ComputedDigest& digest : digests)
        if (digest.algorithm != Digest::Algorithm::kMd5 && !digest.value.empty())
            document.put(ConfirmKey(digest.algorithm), digest.value);
    mDownloadedSha256 = ValueOf(digests, Digest::Algorithm::kSha256);
    std::ostringstream text;
    boost::property_tree::write_json(text, document);
    // Through the folder's descriptor, under a new name renamed into place: a link left
    // or slipped in at the confirm file's name is replaced, never written through.
    const fs::path confirmFile = GetConfirmFile();
    std::string error;
    const Velmora::Platform::FileDescriptor folder = DownloadFolder::Open(confirmFile.parent_path(), false, &error);
    if (!folder.Valid() ||
        !DownloadFolder::ReplaceFile(folder.Get(), confirmFile.filename().string(), text.str(), &error))
        throw std::runtime_error("Cannot write " + confirmFile.string() + ": " + error);
}
} // namespace Velmora::UpdateManager
