// Scanner definition files come from outside: loading and scanning any of them
// must end with a result, never a crash.
#include <cstdint>
#include <string>

#include "tests/support/TempFolder.h"
#include "updatemanager/src/scanner/Scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Velmora::Testing::TempFolder folder;
    const boost::filesystem::path file =
        folder.Write("definitions.json", std::string(reinterpret_cast<const char*>(data), size));
    const Velmora::UpdateManager::Scanner scanner(file);
    scanner.Scan();
    return 0;
}
