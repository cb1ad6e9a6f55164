// publish: makes a release of a product available to the updater through a static web
// server. It writes the resource list that the updater asks for and puts the installer
// beside it; size and MD5 are computed from the installer.
#include "tools/publish/ResourceListPublisher.h"

#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

namespace
{
const char* const kUsage =
    "Usage: publish --root DIR --base-url URL --sku SKU --name NAME --version VERSION --installer FILE\n"
    "               [--type soft] [--platform mac] [--os-min VERSION] [--os-max VERSION]\n"
    "               [--os-display TEXT] [--product-page URL]\n"
    "Writes DIR/api/resources/TYPE/SKU/PLATFORM/latest and copies FILE beside it; URL is where\n"
    "the web server serves DIR (for example http://127.0.0.1:8080).\n";

struct Options
{
    std::string root;
    std::string baseUrl;
    Velmora::Publish::Release release;
};

Options Parse(int argc, char* argv[])
{
    Options options;
    std::string installer;
    const std::map<std::string, std::string*> values = {
        {"--root", &options.root},
        {"--base-url", &options.baseUrl},
        {"--sku", &options.release.sku},
        {"--type", &options.release.type},
        {"--platform", &options.release.platform},
        {"--name", &options.release.name},
        {"--version", &options.release.version},
        {"--installer", &installer},
        {"--os-min", &options.release.osMinVersion},
        {"--os-max", &options.release.osMaxVersion},
        {"--os-display", &options.release.osDisplayVersion},
        {"--product-page", &options.release.productPage},
    };
    for (int i = 1; i < argc; ++i)
    {
        const auto option = values.find(argv[i]);
        if (option == values.end())
            throw std::invalid_argument(std::string("unknown argument '") + argv[i] + "'");
        if (i + 1 == argc)
            throw std::invalid_argument(std::string(argv[i]) + " needs a value");
        *option->second = argv[++i];
    }
    if (options.root.empty() || installer.empty())
        throw std::invalid_argument("--root and --installer are required");
    options.release.installer = installer;
    return options;
}
} // namespace

int main(int argc, char* argv[])
{
    Options options;
    try
    {
        options = Parse(argc, argv);
    }
    catch (const std::invalid_argument& error)
    {
        std::cerr << "publish: " << error.what() << "\n" << kUsage;
        return 2;
    }

    try
    {
        const Velmora::Publish::ResourceListPublisher publisher(options.root, options.baseUrl);
        const auto document = publisher.Publish(options.release);
        std::cout << "publish: " << options.release.name << " " << options.release.version << " served from "
                  << document.string() << std::endl;
        return 0;
    }
    catch (const std::exception& error)
    {
        std::cerr << "publish: " << error.what() << std::endl;
        return 1;
    }
}
