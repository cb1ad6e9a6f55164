#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "platform/release/ReleaseSignature.h"
#include "platform/xpc/Xpc.h"
#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/resources/DownloadDigests.h"

namespace Velmora::UpdateManager
{
// True for a regular file (links followed) whose extension, the text after the
// last ".", is exactly the one given (without the dot).
class HasExtensionPredicate
{
public:
    explicit HasExtensionPredicate(const std::string& extension) : mExtension(extension) {}

    bool operator()(const boost::filesystem::directory_entry& entry) const;

private:
    std::string mExtension;
};

// What is needed to fetch and install a product's latest release: download URL,
// installer file, resume offset, the product's status, the silent flag and the
// install progress. Status and progress are atomic: the install thread writes
// them while the manager's thread reads them.
class Installer
{
public:
    // Appended to the installer file's full name: Product.dmg.confirm.
    static const char* const kConfirmExtension;
    static const char* const kTemporaryFileExtension;
    // A larger confirm file is not read.
    static constexpr std::uintmax_t kMaxConfirmFileSize = 64 * 1024;

    Installer();
    Installer(const std::string& url, const boost::filesystem::path& file, UpdateStatus status);
    Installer(const std::string& url, const boost::filesystem::path& file, UpdateStatus status,
              const std::string& localVersion, const std::string& latestVersion);
    Installer(const Installer& other);
    Installer& operator=(const Installer& other);
    virtual ~Installer();

    // Sets URL, file and status, then computes the status; silent flag and
    // progress keep their values.
    void Init(const std::string& url, const boost::filesystem::path& file, UpdateStatus status,
              const std::string& localVersion, const std::string& latestVersion);

    bool IsInitialized() const { return mInitialized; }
    std::string GetDownloadURL() const { return mDownloadURL; }
    boost::filesystem::path GetFile() const { return mFile; }
    boost::filesystem::path GetConfirmFile() const;
    std::uint64_t GetStartingPosition() const { return mStartingPosition; }
    UpdateStatus GetStatus() const { return mStatus.load(); }
    double GetProgress() const { return mProgress.load(); }
    void SetSilent(bool silent) { mSilent = silent; }
    void SetStatus(UpdateStatus status) { mStatus.store(status); }
    void SetURLAndFile(const std::string& url, const boost::filesystem::path& file);
    // For a signature-checked release: the SHA-256 that a confirm file must record for
    // its installer to count as complete (an empty text: the release was refused, no
    // file counts). Unset, the recorded size alone decides.
    void RequireSha256(const std::optional<std::string>& sha256) { mRequiredSha256 = sha256; }
    // The release as its maker signed it, when its description carries a signature: the
    // helper tool checks it against the release keys root trusts.
    void SetSignedRelease(const std::optional<Platform::SignedRelease>& release) { mSignedRelease = release; }
    // The SHA-256 of the installer file's bytes as they were downloaded, which the helper
    // tool checks its own copy against. ConfirmDownload sets it, and so does
    // ComputeStatus from a confirm file it accepts.
    void SetDownloadedSha256(const std::string& sha256) { mDownloadedSha256 = sha256; }
    const std::string& GetDownloadedSha256() const { return mDownloadedSha256; }

    // Decides from the versions, the installer file and its confirm file whether
    // the update is needed, can be resumed or is ready to install. A running
    // download, a queued or running install, and a completed install whose record
    // the manager has not collected yet are left alone.
    void ComputeStatus(const std::string& localVersion, const std::string& latestVersion);
    // Writes the confirm file: the installer file's size and the digests computed while
    // downloading, each under its key ("checksum" for the MD5, computed here when none is
    // given, "sha256" for the SHA-256, which becomes the downloaded SHA-256), through the
    // download folder's descriptor (as root, only in a folder nobody else can change); a
    // link in its place is replaced. Failures reach the caller as exceptions.
    void ConfirmDownload(const std::vector<ComputedDigest>& digests);

    // Queues this record on the install thread; the caller has set
    // kInstallInProgress. The record must stay alive and in place until it comes back.
    void StartInstall();
    // The manager has taken the install's outcome: the status may be computed again.
    void CollectOutcome() { mOutcomePending.store(false); }
    // Stops the install thread once its queue is empty.
    static void ExitInstall();

    // The install run, on the install thread. Silent, a disk image goes to the helper
    // tool, which installs its package from a copy of its own; otherwise the image is
    // mounted here, its package opened for the user, and the volume unmounted. The
    // outcome becomes the status once the volume is unmounted.
    void Run();
    static boost::filesystem::path FindAvailableVolume(const boost::filesystem::path& base);
    static bool MountVolume(const boost::filesystem::path& image, const boost::filesystem::path& mountPoint);
    static void UnmountVolume(const boost::filesystem::path& mountPoint);
    boost::filesystem::path FindFileWithExtension(const boost::filesystem::path& directory,
                                                  const std::string& extension) const;
    // Virtual so that a test can make the opening fail as a volume going bad would.
    virtual bool OpenInstaller(const std::string& path, bool silent) const;
    // Has the privileged helper tool run command, with the request carrying entries as
    // well (HelperProtocol.h) and an authorization for the disk image whose SHA-256 is
    // imageSha256; true when it answered "ok".
    bool ExecuteWithPriviledges(const std::string& command,
                                const std::vector<std::pair<std::string, Platform::xpc::object_t>>& entries = {},
                                const std::string& imageSha256 = std::string()) const;
    // Hands the disk image to the helper tool, opened here, with the downloaded SHA-256
    // and the signed release; true when it installed the image's package. Nothing is
    // asked of the user when the image is not a regular file or has no downloaded SHA-256.
    bool InstallImageWithPrivileges() const;

private:
    bool mInitialized = false;
    std::string mDownloadURL;
    boost::filesystem::path mFile;
    std::uint64_t mStartingPosition = 0;
    std::atomic<UpdateStatus> mStatus{kError};
    bool mSilent = false;
    std::atomic<double> mProgress{-1.0};
    std::atomic<bool> mOutcomePending{false};
    std::optional<std::string> mRequiredSha256;
    std::optional<Platform::SignedRelease> mSignedRelease;
    std::string mDownloadedSha256;
};
} // namespace Velmora::UpdateManager
