// Fetches one URL with the update library's HTTP client, as the updater would, into a
// file. Exit status 0 when the body arrived whole, else 1; the log (UPDATER_LOG) goes to
// standard output as usual.
//   FetchUrl URL FILE
// Tests run it where the process needs a world of its own, e.g. a private /etc/hosts.
#include <fstream>
#include <iostream>

#include "updatemanager/src/resources/HttpClient.h"

int main(int argc, char* argv[])
{
    if (argc != 3)
    {
        std::cerr << "usage: FetchUrl URL FILE\n";
        return 2;
    }
    std::ofstream file(argv[2], std::ios::binary);
    Velmora::UpdateManager::HttpClient client;
    client.Setup(argv[1]);
    if (client.HasSetupSucceeded())
        while (client.HasBytesToRead())
            client.Read(file);
    return client.GetResult() == Velmora::UpdateManager::kFinished ? 0 : 1;
}
