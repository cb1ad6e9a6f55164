#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/authorization/Authorization.h"
#include "platform/authorization/HelperInstallation.h"
#include "platform/authorization/ServiceManagement.h"
#include "platform/protocol/HelperProtocol.h"
#include "platform/system/PlatformPaths.h"
#include "platform/xpc/Xpc.h"
#include "platform/xpc/XpcFrame.h"
#include "tests/support/PlatformTestSupport.h"

namespace Velmora::PlatformTesting
{
using namespace Velmora::Platform;
using namespace std::chrono_literals;

const std::string kRunInstaller = std::string(HelperProtocol::kRunPrefix) + HelperProtocol::kInstallerCommand;

struct Answer
{
    xpc::object_t error; // set when no reply came
    std::string text;
};

inline pid_t RunningHelperPid()
{
    std::ifstream input(HelperInstallation::PidFilePath().string());
    long pid = -1;
    input >> pid;
    return static_cast<pid_t>(pid);
}

inline bool ProcessGone(pid_t pid)
{
    return pid <= 0 || HelperInstallation::ProcessExecutable(pid).empty();
}

// The child processes of parent, found in /proc.
inline std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t end = line.rfind(')');
        if (end == std::string::npos)
            continue;
        std::istringstream fields(line.substr(end + 2));
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent)
            children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

// The installer programs the helper runs now (a child that is still the helper's own
// copy, before it starts the installer, is not one).
inline std::vector<pid_t> InstallersOf(pid_t helper)
{
    const fs::path helperProgram = HelperInstallation::ProcessExecutable(helper);
    std::vector<pid_t> installers;
    for (const pid_t child : ChildrenOf(helper))
        if (const fs::path program = HelperInstallation::ProcessExecutable(child);
            !program.empty() && program != helperProgram)
            installers.push_back(child);
    return installers;
}

// The first installer the helper runs, waited for; -1 when none started in time.
inline pid_t WaitForInstallerOf(pid_t helper)
{
    pid_t installer = -1;
    WaitFor([&] {
        const std::vector<pid_t> installers = InstallersOf(helper);
        installer = installers.empty() ? -1 : installers.front();
        return installer > 0;
    });
    return installer;
}

// Gives path and all below it to the user nobody.
inline void ChownToNobody(const fs::path& path)
{
    ASSERT_EQ(0, std::system(("chown -hR nobody:nogroup '" + path.string() + "'").c_str()));
}

// The helper as the updater meets it: blessed as root on a temporary platform root,
// reached over a privileged connection. Stops the helper at the end.
class HelperFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the helper runs as root";
        fs::create_directories(Volumes());
    }

    void TearDown() override { StopHelper(); }

    // Stops the helper of the current platform root, if one runs.
    static void StopHelper()
    {
        const pid_t pid = RunningHelperPid();
        if (!ProcessGone(pid))
        {
            ::kill(pid, SIGTERM);
            EXPECT_TRUE(WaitFor([pid] { return ProcessGone(pid); }));
        }
    }

    fs::path Root() const { return PlatformRoot(); }
    fs::path Volumes() const { return VolumesFolder(); }

    bool Bless()
    {
        std::string error;
        const bool blessed = Bless(&error);
        EXPECT_TRUE(error.empty()) << error;
        return blessed;
    }

    // Blesses the helper as root; false with the reason otherwise.
    static bool Bless(std::string* error)
    {
        AuthorizationRef authorization;
        const AuthorizationRights rights{{{kSMRightBlessPrivilegedHelper, "", 0}}};
        if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) !=
                errAuthorizationSuccess ||
            AuthorizationCopyRights(authorization, &rights, nullptr, 0x13, nullptr) != errAuthorizationSuccess)
            return false;
        const bool blessed = SMJobBless(kSMDomainSystemLaunchd, kHelperLabel, authorization, error);
        AuthorizationFree(authorization, kAuthorizationFlagDefaults);
        return blessed;
    }

    // A fresh one-time authorization for one request for the disk image whose SHA-256 is
    // imageSha256, obtained as the updater does.
    static std::string Authorize(const std::string& imageSha256 = std::string())
    {
        AuthorizationRef authorization;
        const AuthorizationRights rights{{{kSMRightBlessPrivilegedHelper, "", 0}}};
        AuthorizationExternalForm externalForm;
        const bool made =
            AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) ==
                errAuthorizationSuccess &&
            AuthorizationCopyRights(authorization, &rights, nullptr, 0x13, nullptr) == errAuthorizationSuccess &&
            AuthorizationMakeExternalFormForImage(authorization, imageSha256, &externalForm) == errAuthorizationSuccess;
        AuthorizationFree(authorization, kAuthorizationFlagDefaults);
        EXPECT_TRUE(made);
        return made ? std::string(externalForm.bytes, sizeof(externalForm.bytes)) : std::string();
    }

    // Entries of a request besides its text and authorization.
    using Entries = std::vector<std::pair<std::string, xpc::object_t>>;

    // Sends an install request, with the authorization when one is given and the entries,
    // and waits for the answer. An entry of the request's type replaces the install type;
    // one without a value leaves the request without a type.
    static Answer Send(const std::string& text, const std::string& authorization = std::string(),
                       const Entries& entries = {})
    {
        xpc::object_t source = xpc::string_create(HelperProtocol::kClientName);
        xpc::object_t message = xpc::data_create(text.data(), text.size());
        xpc::object_t request =
            xpc::dictionary_create({HelperProtocol::kSourceKey, HelperProtocol::kMessageKey}, {source, message});
        const bool typed = std::any_of(entries.begin(), entries.end(), [](const auto& entry) {
            return entry.first == HelperProtocol::kRequestTypeKey;
        });
        if (!typed)
            xpc::dictionary_set_string(request, HelperProtocol::kRequestTypeKey, HelperProtocol::kInstallRequest);
        if (!authorization.empty())
            xpc::dictionary_set_data(request, HelperProtocol::kAuthorizationKey, authorization.data(),
                                     authorization.size());
        for (const auto& [key, value] : entries)
            xpc::dictionary_set_value(request, key, value);
        return SendRequest(request);
    }

    // Sends request as it is over a privileged connection and waits for the answer.
    static Answer SendRequest(const xpc::object_t& request)
    {
        xpc::connection_t connection =
            xpc::connection_create_mach_service(kHelperLabel, xpc::CONNECTION_MACH_SERVICE_PRIVILEGED);
        xpc::connection_set_event_handler(connection, [](xpc::object_t) {});
        xpc::connection_resume(connection);
        auto promise = std::make_shared<std::promise<xpc::object_t>>();
        std::future<xpc::object_t> future = promise->get_future();
        xpc::connection_send_message_with_reply(connection, request,
                                                [promise](xpc::object_t reply) { promise->set_value(reply); });
        Answer answer;
        if (future.wait_for(60s) != std::future_status::ready)
            answer.error = xpc::ERROR_CONNECTION_INVALID;
        else if (xpc::object_t reply = future.get(); xpc::get_type(reply) == xpc::TYPE_ERROR)
            answer.error = reply;
        else if (std::size_t length = 0;
                 const void* bytes = xpc::dictionary_get_data(reply, HelperProtocol::kMessageKey, &length))
            answer.text.assign(static_cast<const char*>(bytes), length);
        xpc::connection_cancel(connection);
        return answer;
    }

    // Sends request from inside this program (the updater that Bless records) run as
    // the user nobody: a library preloaded into it writes the request's frame to the
    // helper's socket before the program's own code runs. work must be open to nobody and
    // hold a folder out/ of nobody's. Returns the bytes that came back, empty when the
    // helper closed the connection without an answer.
    static std::string SendAsNobodyFromThisProgram(const xpc::object_t& request, const fs::path& work)
    {
        WriteFile(work / "frame", xpc::EncodeFrame(*xpc::AsDictionary(request), xpc::MessageKind::kExpectsReply));
        const fs::path outcome = work / "out" / "reply";
        const std::string updater = HelperInstallation::ProcessExecutable(::getpid()).string();
        const ProgramResult result =
            RunProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/env",
                        std::string("LD_PRELOAD=") + PRELOADED_REQUEST,
                        "REQUEST_SOCKET=" + ServiceSocketPath(kHelperLabel).string(),
                        "REQUEST_FRAME=" + (work / "frame").string(), "REQUEST_OUTCOME=" + outcome.string(), updater},
                       std::vector<std::string>{"PATH=/usr/bin:/bin"});
        EXPECT_EQ(0, result.status) << result.errors;
        return ReadFile(outcome);
    }

    // The answer's text in the bytes of a reply frame; nothing when they hold no frame
    // or it holds no answer.
    static std::optional<std::string> AnswerText(const std::string& bytes)
    {
        xpc::FrameReader reader;
        reader.Append(bytes.data(), bytes.size());
        std::shared_ptr<xpc::DictionaryObject> reply;
        std::size_t length = 0;
        const void* text = reader.Next(&reply) == xpc::FrameReader::Result::kFrame
                               ? xpc::dictionary_get_data(reply, HelperProtocol::kMessageKey, &length)
                               : nullptr;
        return text ? std::optional<std::string>(std::string(static_cast<const char*>(text), length)) : std::nullopt;
    }

    // Builds a disk image whose top level holds a package installing
    // Applications/Product.app/version.txt with the text version (and any further files,
    // path in the image -> contents); addToPayload and addToImage may write more into the
    // payload and image folders they are given.
    fs::path MakeProductImage(const std::string& version = "2.0", const std::string& name = "Product.dmg",
                              const std::map<std::string, std::string>& extra = {},
                              const std::function<void(const fs::path&)>& addToPayload = {},
                              const std::function<void(const fs::path&)>& addToImage = {})
    {
        const fs::path work = Root() / "work" / (name + "-" + version);
        WriteFile(work / "payload" / "Applications" / "Product.app" / "version.txt", version);
        if (addToPayload)
            addToPayload(work / "payload");
        fs::create_directories(work / "image");
        for (const auto& [path, contents] : extra)
            WriteFile(work / "image" / path, contents);
        EXPECT_EQ(0, RunProgram({Tool("pkgbuild"), "--root", (work / "payload").string(),
                                 (work / "image" / "Product.pkg").string()})
                         .status);
        if (addToImage)
            addToImage(work / "image");
        EXPECT_EQ(
            0, RunProgram({Tool("hdiutil"), "create", "-srcfolder", (work / "image").string(), (work / name).string()})
                   .status);
        return work / name;
    }

    // Builds a product image and attaches it at <volumes>/updatemanager, as the updater
    // does for an install the user runs by hand; returns the package on the volume.
    fs::path AttachProductImage(const std::function<void(const fs::path&)>& addToPayload = {},
                                const std::function<void(const fs::path&)>& addToImage = {})
    {
        const fs::path image = MakeProductImage("2.0", "Product.dmg", {}, addToPayload, addToImage);
        const fs::path mountPoint = Volumes() / "updatemanager";
        EXPECT_EQ(0,
                  RunProgram({Tool("hdiutil"), "attach", image.string(), "-mountpoint", mountPoint.string()}).status);
        return mountPoint / "Product.pkg";
    }

    // The entries the updater adds for a disk image: the image, open for reading, and
    // its SHA-256 (sha256 when given, else computed of the file now).
    static Entries ImageEntries(const fs::path& image, const std::string& sha256 = std::string())
    {
        const int file = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        Entries entries = {{HelperProtocol::kImageKey, xpc::fd_create(file)},
                           {HelperProtocol::kImageSha256Key,
                            xpc::string_create(sha256.empty() ? HelperInstallation::FileDigest(image) : sha256)}};
        if (file >= 0)
            ::close(file);
        return entries;
    }

    // A fresh authorization for the image whose SHA-256 entries carry.
    static std::string AuthorizeFor(const Entries& entries)
    {
        for (const auto& [key, value] : entries)
            if (key == HelperProtocol::kImageSha256Key)
                return Authorize(xpc::dictionary_get_string(xpc::dictionary_create({key}, {value}), key));
        return Authorize();
    }

    // A fresh authorization for image as it is now.
    static std::string AuthorizeFor(const fs::path& image) { return Authorize(HelperInstallation::FileDigest(image)); }

    // Asks the helper to install the package of image, as the updater does.
    static Answer Install(const fs::path& image, const std::string& authorization, Entries entries = {})
    {
        const Entries imageEntries = ImageEntries(image);
        entries.insert(entries.begin(), imageEntries.begin(), imageEntries.end());
        return Send(kRunInstaller + image.filename().string(), authorization, entries);
    }

    // True when no mount point and no staging copy is left.
    bool NothingLeftBehind() const
    {
        const fs::path staging = PrivilegedHelperToolsFolder() / "com.Velmora.UpdaterHelper.staging";
        return fs::is_empty(Volumes()) && (!fs::exists(staging) || fs::is_empty(staging));
    }

    fs::path Installed() const { return Root() / "Applications" / "Product.app" / "version.txt"; }

    TempFolder mRoot;
    ScopedEnvironment mEnvironment{"UPDATER_PLATFORM_ROOT", mRoot.Path("root").string()};
    ScopedEnvironment mIdle{"UPDATER_HELPER_IDLE_SECONDS", "20"};
};
} // namespace Velmora::PlatformTesting
