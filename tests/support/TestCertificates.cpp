#include "tests/support/TestCertificates.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace Velmora::Testing
{
namespace
{
void Run(const std::string& command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

std::string Quoted(const boost::filesystem::path& path)
{
    return "'" + path.string() + "'";
}
} // namespace

TestCertificates TestCertificates::Create(const boost::filesystem::path& folder)
{
    const auto file = [&](const char* name) { return folder / name; };
    const std::string days = " -days 2";
    const std::string names = " -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'";

    Run("openssl req -x509 -newkey rsa:2048 -nodes -subj '/CN=Updater Test CA'" + days + " -keyout " +
        Quoted(file("ca.key")) + " -out " + Quoted(file("ca.pem")));
    Run("openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost'" + names + " -keyout " + Quoted(file("server.key")) +
        " -out " + Quoted(file("server.csr")));
    Run("openssl x509 -req -copy_extensions copy" + days + " -in " + Quoted(file("server.csr")) + " -CA " +
        Quoted(file("ca.pem")) + " -CAkey " + Quoted(file("ca.key")) + " -CAcreateserial -out " +
        Quoted(file("server.pem")));
    Run("openssl req -x509 -newkey rsa:2048 -nodes -subj '/CN=localhost'" + names + days + " -keyout " +
        Quoted(file("self.key")) + " -out " + Quoted(file("self.pem")));

    TestCertificates certificates;
    certificates.caFile = file("ca.pem");
    certificates.server = {file("server.pem").string(), file("server.key").string()};
    certificates.selfSigned = {file("self.pem").string(), file("self.key").string()};
    return certificates;
}
} // namespace Velmora::Testing
