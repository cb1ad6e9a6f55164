// publish: makes a release of a product available to the updater through a static web
// server. It writes the resource list that the updater asks for and puts the installer
// beside it; size and MD5 are computed from the installer. With a signing key it also
// signs the release; `publish keygen` makes such a key.
#include "basictools/program/ProgramConventions.h"
#include "tools/publish/ReleaseSigner.h"
#include "tools/publish/ResourceListPublisher.h"

#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

namespace
{
// Printed after each usage error; it is also passed to AnswerHelpOrVersion in main.
const char* const kUsage =
    "Usage: publish --root DIR --base-url URL --sku SKU --name NAME --version VERSION --installer FILE\n"
    "               [--type soft] [--platform mac] [--os-min VERSION] [--os-max VERSION]\n"
    "               [--os-display TEXT] [--product-page URL] [--sign-key KEY.pem]\n"
    "       publish keygen --out DIR\n"
    "Writes DIR/api/resources/TYPE/SKU/PLATFORM/latest and copies FILE beside it; URL is where\n"
    "the web server serves DIR (for example http://127.0.0.1:8080). With --sign-key the entry\n"
    "carries the installer's SHA-256 and the Ed25519 signature of the release.\n"
    "keygen writes a new signing key pair into DIR (never replacing one) and the release-keys\n"
    "file to install beside the updater.\n";

// What Parse gathers: the document root, the base URL the server uses for it, and the release to
// publish.
struct Options
{
    std::string root;
    std::string baseUrl;
    Velmora::Publish::Release release;
};

// Throws std::invalid_argument for any command-line mistake, which main turns into the usage text
// and exit code 2.
Options Parse(int argc, char* argv[])
{
    Options options;
    std::string installer;
    std::string signKey;
    // Each flag names the string its value is stored in, and any flag not listed is unknown.
    // installer and signKey are held as text here and turned into paths after the loop.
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
        {"--sign-key", &signKey},
    };
    // Arguments are read as flag–value pairs. A repeated flag keeps its last value, and the token
    // after a flag is taken as its value even when it starts with '--'.
    for (int i = 1; i < argc; ++i)
    {
        const auto option = values.find(argv[i]);
        if (option == values.end())
            throw std::invalid_argument(std::string("unknown argument '") + argv[i] + "'");
        // A flag at the end of the line, such as 'publish --sku', has no value.
        if (i + 1 == argc)
            throw std::invalid_argument(std::string(argv[i]) + " needs a value");
        *option->second = argv[++i];
    }
    // Only these two are checked here; SKU, name, version and base URL are checked by Publish. An
    // empty --sign-key leaves the release unsigned.
    if (options.root.empty() || installer.empty())
        throw std::invalid_argument("--root and --installer are required");
    options.release.installer = installer;
    options.release.signKey = signKey;
    return options;
}

// publish keygen --out DIR
int KeyGen(int argc, char* argv[])
{
    // Accepts exactly 'publish keygen --out DIR' with DIR not empty.
    if (argc != 4 || std::string(argv[2]) != "--out" || std::string(argv[3]).empty())
    {
        std::cerr << "publish: keygen needs --out DIR\n" << kUsage;
        return 2;
    }
    try
    {
        const boost::filesystem::path folder(argv[3]);
        const std::string line = Velmora::Publish::GenerateReleaseKeys(folder);
        std::cout << "publish: signing key " << (folder / Velmora::Publish::kPrivateKeyFile).string()
                  << " (keep it secret)\n"
                  << "publish: public key " << line << " written to "
                  << (folder / Velmora::Publish::kKeysLineFile).string() << " (install it beside the updater)"
                  << std::endl;
        return 0;
    }
    catch (const std::exception& error)
    {
        std::cerr << "publish: " << error.what() << std::endl;
        // Key generation failures exit with 1, unlike usage mistakes, which exit with 2.
        return 1;
    }
}
} // namespace

int main(int argc, char* argv[])
{
    if (Velmora::ProgramConventions::AnswerHelpOrVersion(argc, argv, "publish", kUsage))
        return 0;
    // keygen is handled before Parse, which would otherwise reject it as an unknown argument.
    if (argc > 1 && std::string(argv[1]) == "keygen")
        return KeyGen(argc, argv);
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
        // Anything thrown while publishing, such as an unusable release or a failed write, exits
        // with 1 without the usage text.
        std::cerr << "publish: " << error.what() << std::endl;
        return 1;
    }
}
