// Asks for the right to bless the helper and blesses it, as the updater does, and
// prints what each call returned: "copy-rights=<status> bless=<0|1>".
//   RightsProbe [IMAGE SHA256]
// With a disk image, it then obtains a one-time authorization and asks the helper to
// install the image's package, handing over the image opened for reading and the
// SHA-256 given, and adds " reply=<the helper's answer>".
//   RightsProbe --hold
// Obtains the right, prints "holding" and keeps the authorization (and its root agent)
// until it is killed.
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <iostream>
#include <string>

#include <boost/filesystem/path.hpp>

#include "platform/authorization/Authorization.h"
#include "platform/authorization/ServiceManagement.h"
#include "platform/protocol/HelperProtocol.h"
#include "platform/system/PlatformPaths.h"
#include "platform/xpc/Xpc.h"

using namespace Velmora::Platform;
namespace HelperProtocol = Velmora::HelperProtocol;

namespace
{
std::string Request(const AuthorizationRef& authorization, const std::string& image, const std::string& sha256)
{
    AuthorizationExternalForm externalForm;
    if (AuthorizationMakeExternalFormForImage(authorization, sha256, &externalForm) != errAuthorizationSuccess)
        return "no authorization";
    xpc::connection_t connection =
        xpc::connection_create_mach_service(kHelperLabel, xpc::CONNECTION_MACH_SERVICE_PRIVILEGED);
    xpc::connection_set_event_handler(connection, [](xpc::object_t) {});
    xpc::connection_resume(connection);
    const std::string text = std::string(HelperProtocol::kRunPrefix) + HelperProtocol::kInstallerCommand +
                             boost::filesystem::path(image).filename().string();
    xpc::object_t request = xpc::dictionary_create(
        {HelperProtocol::kSourceKey, HelperProtocol::kMessageKey},
        {xpc::string_create(HelperProtocol::kClientName), xpc::data_create(text.data(), text.size())});
    xpc::dictionary_set_string(request, HelperProtocol::kRequestTypeKey, HelperProtocol::kInstallRequest);
    xpc::dictionary_set_data(request, HelperProtocol::kAuthorizationKey, externalForm.bytes,
                             sizeof(externalForm.bytes));
    const int file = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    xpc::dictionary_set_fd(request, HelperProtocol::kImageKey, file);
    if (file >= 0)
        ::close(file);
    xpc::dictionary_set_string(request, HelperProtocol::kImageSha256Key, sha256);
    auto promise = std::make_shared<std::promise<xpc::object_t>>();
    std::future<xpc::object_t> future = promise->get_future();
    xpc::connection_send_message_with_reply(connection, request,
                                            [promise](xpc::object_t reply) { promise->set_value(reply); });
    const xpc::object_t reply = future.get();
    std::size_t length = 0;
    const void* bytes = xpc::get_type(reply) == xpc::TYPE_DICTIONARY
                            ? xpc::dictionary_get_data(reply, HelperProtocol::kMessageKey, &length)
                            : nullptr;
    xpc::connection_cancel(connection);
    return bytes ? std::string(static_cast<const char*>(bytes), length) : "no reply";
}
} // namespace

int main(int argc, char** argv)
{
    AuthorizationRef authorization;
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) != errAuthorizationSuccess)
    {
        std::cout << "create failed\n";
        return 1;
    }
    AuthorizationRights rights{{{kSMRightBlessPrivilegedHelper, "", 0}}};
    const OSStatus status = AuthorizationCopyRights(
        authorization, &rights, nullptr,
        kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize,
        nullptr);
    if (argc > 1 && std::string(argv[1]) == "--hold")
    {
        std::cout << "copy-rights=" << status << " holding" << std::endl;
        for (;;)
            ::pause();
    }
    std::string error;
    const bool blessed = SMJobBless(kSMDomainSystemLaunchd, kHelperLabel, authorization, &error);
    std::cout << "copy-rights=" << status << " bless=" << blessed;
    if (argc > 2)
        std::cout << " reply=" << Request(authorization, argv[1], argv[2]);
    std::cout << '\n';
    if (!error.empty())
        std::cerr << error << '\n';
    AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    return 0;
}
