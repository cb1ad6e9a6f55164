// Serves a mach service under UPDATER_PLATFORM_ROOT with EchoService until a signal
// ends it; the transport tests run it as another user.
#include <unistd.h>

#include <iostream>

#include "tests/support/EchoService.h"

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: EchoServer SERVICE\n";
        return 2;
    }
    Velmora::PlatformTesting::EchoService service(argv[1], Velmora::PlatformTesting::EchoService::Behaviour::kEcho);
    for (;;)
        ::pause();
}
