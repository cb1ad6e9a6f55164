/*
 * Runs as root to put the privileged helper in place and keep it serving the right user.
 * BlessHelper installs the helper, its installer and any shipped release keys, and records the
 * client with its digest. It then uses the pid file and the process's /proc executable to keep,
 * stop or start the helper, and polls until a root process answers. GrantFreshAuthorization sends
 * a random token to the running helper and returns it only on a success reply.
 */
#include "platform/authorization/HelperBlessing.h"

#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "basictools/DescriptorWrite.h"
#include "platform/authorization/HelperInstallation.h"
#include "platform/protocol/HelperProtocol.h"
#include "platform/release/ReleaseSignature.h"
#include "platform/system/ChildProcess.h"
#include "platform/system/PlatformPaths.h"
#include "platform/system/ProcessState.h"
#include "platform/system/TrustedFiles.h"
#include "platform/system/UnixSocket.h"
#include "platform/xpc/Xpc.h"

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

namespace Velmora::Platform
{
namespace
{
// Polling limits: five seconds for a started helper to answer, three for a stopped one to exit
// before SIGKILL, and ten for the reply to a grant.
constexpr auto kStartTimeout = 5s;
constexpr auto kStopTimeout = 3s;
constexpr auto kGrantTimeout = 10s;
constexpr std::size_t kAuthorizationLength = 32;

// Copies source over name in the helper tools folder unless both hold the same bytes;
// the copy is root's with mode (by default: can be run but not written by others).
bool InstallProgram(int source, int folder, const fs::path& destination, std::string* error, mode_t mode = 0755)
{
    // The destination is rewritten only when its digest differs from the source's, so an unchanged
    // program is left as it is. An unreadable source fails before anything is touched.
    const std::string digest = HelperInstallation::FileDigest(source);
    if (digest.empty())
    {
        *error = "cannot read the program for " + destination.string();
        return false;
    }
    const std::string name = destination.filename().string();
    const FileDescriptor installed = TrustedFiles::OpenEntry(folder, name);
    if (installed.Valid() && HelperInstallation::FileDigest(installed.Get()) == digest)
        return true;
    // Reads by pread from offset 0, so the source's own file offset does not matter. A read error
    // (n below zero) or a failed write fails the copy.
    const auto copy = [&](int file) {
        char buffer[64 * 1024];
        off_t offset = 0;
        ssize_t n;
        while ((n = ::pread(source, buffer, sizeof(buffer), offset)) > 0)
        {
            if (!WriteAll(file, std::string(buffer, static_cast<std::size_t>(n))))
                return false;
            offset += n;
        }
        // What was written is what was checked, even if the source changed meanwhile.
        return n == 0 && HelperInstallation::FileDigest(file) == digest;
    };
    if (!TrustedFiles::ReplaceEntry(folder, name, mode, copy, error))
    {
        *error = "cannot install " + destination.string() + ": " + *error;
        return false;
    }
    return true;
}

// The release keys shipped beside the helper program go with it, for root to check
// releases against; without such a file of root's alone none stays in the helper tools
// folder, and the helper trusts the keys built in alone.
bool InstallReleaseKeys(const fs::path& helperProgram, int folder, std::string* error)
{
    std::string absent;
    // The keys file is looked for beside the program being installed, not the installed one.
    const FileDescriptor keys = TrustedFiles::OpenFile(helperProgram.parent_path() / kReleaseKeysFileName, &absent);
    if (keys.Valid())
        return InstallProgram(keys.Get(), folder, kReleaseKeysFileName, error, 0644);
    if (::unlinkat(folder, kReleaseKeysFileName, 0) != 0 && errno != ENOENT)
    {
        *error = std::string("cannot remove the release keys no longer shipped: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The helper process named by the pid file, if it runs the installed helper program
// (current or replaced since it started); -1 otherwise.
pid_t RunningHelper(int socketsFolder, bool* current, uid_t* servedUser)
{
    const HelperInstallation::PidRecord record = HelperInstallation::ReadPidFile(socketsFolder);
    if (record.pid <= 1)
        return -1;
    const std::string installed = HelperInstallation::InstalledHelperPath().string();
    const std::string running = HelperInstallation::ProcessExecutable(record.pid).string();
    // Only the installed helper qualifies, so a pid file naming any other executable is ignored.
    // The " (deleted)" form means the file was replaced after the process started: it runs but is
    // not current, and BlessHelper stops it.
    if (running != installed && running != installed + " (deleted)")
        return -1;
    *current = running == installed;
    *servedUser = record.user;
    return record.pid;
}

void StopHelper(pid_t pid)
{
    ::kill(pid, SIGTERM);
    // Polls every 10 ms while /proc still names an executable for the pid, for at most
    // kStopTimeout, then kills any survivor outright.
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    while (!HelperInstallation::ProcessExecutable(pid).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (!HelperInstallation::ProcessExecutable(pid).empty())
        ::kill(pid, SIGKILL);
}

bool StartHelper(int helperToolsFolder, const BlessRequest& request, std::string* error)
{
    const fs::path installed = HelperInstallation::InstalledHelperPath();
    // The program is opened through the trusted folder descriptor and handed to ChildProcess as
    // setup.program. Failing to open it fails the start.
    const FileDescriptor program = TrustedFiles::OpenEntry(helperToolsFolder, installed.filename().string());
    if (!program.Valid())
    {
        *error = "cannot open " + installed.string();
        return false;
    }
    ChildProcess::Setup setup;
    setup.arguments = {installed.string(), "--root", PlatformRoot().string(), "--user",
                       std::to_string(request.clientUser)};
    if (!request.idleSeconds.empty())
        setup.arguments.insert(setup.arguments.end(), {"--idle-seconds", request.idleSeconds});
    // The helper's environment is only a fixed PATH. The --idle-seconds option is added only when
    // the request sets it.
    setup.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    setup.program = program.Get();
    setup.detached = true;
    setup.resetInherited = true;
    ChildProcess helper;
    return helper.Start(setup, error);
}

// Until the helper answers and its pid file names it.
bool WaitUntilHelperAnswers(int socketsFolder)
{
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    bool current = false;
    uid_t servedUser = 0;
    // Both checks are needed: the socket alone does not show that the pid file names the installed
    // program, and the pid file alone does not show that anything answers.
    while (!HelperAnswers() || RunningHelper(socketsFolder, &current, &servedUser) < 0)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The helper's answer to one message, over a connection accepted only from root.
std::string AskHelper(const xpc::object_t& message)
{
    xpc::connection_t connection =
        xpc::connection_create_mach_service(kHelperLabel, xpc::CONNECTION_MACH_SERVICE_PRIVILEGED);
    xpc::connection_set_event_handler(connection, [](xpc::object_t) {});
    xpc::connection_resume(connection);
    // The promise is shared with the reply handler so it stays alive if the reply arrives after
    // the timeout and this function has returned.
    auto promise = std::make_shared<std::promise<xpc::object_t>>();
    std::future<xpc::object_t> future = promise->get_future();
    xpc::connection_send_message_with_reply(connection, message,
                                            [promise](xpc::object_t reply) { promise->set_value(reply); });
    // The default answer is kept on timeout, on a reply that is not a dictionary, or when the
    // dictionary has no data under kMessageKey.
    std::string answer = "the helper does not answer";
    if (future.wait_for(kGrantTimeout) == std::future_status::ready)
    {
        const xpc::object_t reply = future.get();
        std::size_t length = 0;
        const void* bytes = xpc::get_type(reply) == xpc::TYPE_DICTIONARY
                                ? xpc::dictionary_get_data(reply, HelperProtocol::kMessageKey, &length)
                                : nullptr;
        if (bytes != nullptr)
            answer.assign(static_cast<const char*>(bytes), length);
    }
    xpc::connection_cancel(connection);
    return answer;
}
} // namespace

bool HelperAnswers()
{
    std::string ignored;
    const FileDescriptor socket = UnixSocket::Connect(ServiceSocketPath(kHelperLabel), &ignored);
    UnixSocket::PeerCredentials peer;
    // Only a peer running as uid 0 counts, so a process of another user holding the socket path
    // does not make the helper seem up.
    return socket.Valid() && UnixSocket::ReadPeerCredentials(socket.Get(), &peer) && peer.uid == 0;
}

bool BlessHelper(const BlessRequest& request, std::string* error)
{
    if (::geteuid() != 0)
    {
        *error = "installing the helper needs root";
        return false;
    }
    // The helper takes our limits on: refused rather than cut off halfway through an install.
    *error = ProcessState::LimitsProblem();
    if (!error->empty())
        return false;
    const FileDescriptor helperTools = HelperInstallation::OpenHelperToolsFolder(true, error);
    if (!helperTools.Valid())
        return false;
    const FileDescriptor sockets = HelperInstallation::OpenSocketsFolder(true, error);
    if (!sockets.Valid())
        return false;
    // The installer is opened only when the helper program opened, so *error keeps the first
    // failure's reason. Both must be valid to go on.
    const FileDescriptor helperProgram = TrustedFiles::OpenFile(request.helperProgram, error);
    const FileDescriptor installerProgram =
        helperProgram.Valid() ? TrustedFiles::OpenFile(request.installerProgram, error) : FileDescriptor();
    if (!installerProgram.Valid())
        return false;
    const FileDescriptor client = TrustedFiles::OpenFile(request.clientExecutable, error);
    if (!client.Valid())
    {
        *error = "cannot record the client: " + *error;
        return false;
    }
    if (!InstallProgram(helperProgram.Get(), helperTools.Get(), HelperInstallation::InstalledHelperPath(), error) ||
        !InstallProgram(installerProgram.Get(), helperTools.Get(), HelperInstallation::InstalledInstallerPath(),
                        error) ||
        !InstallReleaseKeys(request.helperProgram, helperTools.Get(), error))
        return false;

    HelperInstallation::ClientsRecord record = HelperInstallation::ClientsRecord::Load(helperTools.Get());
    // The client's digest comes from the descriptor opened and checked above. Add replaces any
    // earlier entry for the same path, so blessing again after an update records the new digest.
    if (!record.Add(request.clientExecutable.string(), HelperInstallation::FileDigest(client.Get())))
    {
        *error = "cannot record the client " + request.clientExecutable.string();
        return false;
    }
    if (!record.Save(helperTools.Get(), error))
        return false;

    bool current = false;
    uid_t servedUser = 0;
    const pid_t running = RunningHelper(sockets.Get(), &current, &servedUser);
    // A request from uid 0 accepts whatever user the helper serves; otherwise the served user must
    // match. For example, a helper serving 1000 is stopped for a request from 1001 and restarted
    // with --user 1001.
    const bool servesClient = servedUser == request.clientUser || request.clientUser == 0;
    // A running helper is kept only when it runs the installed file as it is now, serves the
    // client and answers on its socket. Anything else is stopped before a new one starts.
    if (running > 0 && current && servesClient && HelperAnswers())
        return true;
    if (running > 0)
        StopHelper(running);
    if (!StartHelper(helperTools.Get(), request, error))
        return false;
    if (!WaitUntilHelperAnswers(sockets.Get()))
    {
        *error = "the helper does not answer on " + ServiceSocketPath(kHelperLabel).string();
        return false;
    }
    return true;
}

bool GrantFreshAuthorization(uid_t user, const std::string& imageSha256, std::string* token, std::string* error)
{
    // The token is 32 random bytes from getrandom; a short or failed read fails the grant.
    token->assign(kAuthorizationLength, '\0');
    if (::getrandom(token->data(), token->size(), 0) != static_cast<ssize_t>(token->size()))
    {
        *error = "no random bytes for an authorization";
        return false;
    }
    xpc::object_t type = xpc::string_create(HelperProtocol::NameOf(HelperProtocol::RequestType::kGrant));
    xpc::object_t source = xpc::string_create(HelperProtocol::kGrantSourceName);
    xpc::object_t grant = xpc::data_create(token->data(), token->size());
    xpc::object_t grantee = xpc::string_create(std::to_string(user));
    // The authorizations root grants are for installs alone.
    xpc::object_t authorizes = xpc::string_create(HelperProtocol::NameOf(HelperProtocol::RequestType::kInstall));
    xpc::object_t image = xpc::string_create(imageSha256);
    // Keys and values pair by position: the grant request type, its source name, the token, the
    // grantee's uid as decimal text, the install request type it authorizes, and the image's
    // SHA-256.
    xpc::object_t message = xpc::dictionary_create(
        {HelperProtocol::kRequestTypeKey, HelperProtocol::kSourceKey, HelperProtocol::kGrantKey,
         HelperProtocol::kGrantUserKey, HelperProtocol::kGrantForKey, HelperProtocol::kGrantImageKey},
        {type, source, grant, grantee, authorizes, image});
    const std::string answer = AskHelper(message);
    if (answer == HelperProtocol::kSuccessReply)
        return true;
    // On any other answer the token is cleared, so a caller never holds bytes the helper did not
    // take. The answer text, including the no-answer default, becomes the error.
    token->clear();
    *error = "the helper took no authorization: " + answer;
    return false;
}
} // namespace Velmora::Platform
