// Scanner definition files come from outside: loading and scanning any of them
// must end with a result, never a crash.
#include "tests/fuzz/FuzzFolder.h"
#include "updatemanager/src/scanner/Scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Velmora::Testing::FuzzFolder folder;
    const boost::filesystem::path file = folder.Path() / "definitions.json";
    Velmora::Testing::FuzzFolder::Write(file, data, size);
    const Velmora::UpdateManager::Scanner scanner(file);
    scanner.Scan();
    return 0;
}
