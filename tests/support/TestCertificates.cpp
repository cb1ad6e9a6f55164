/*
 * Builds test certificates by running the openssl command-line tool through the shell, writing
 * keys, signing requests and certificates into the given folder. Create first makes the trusted
 * authority "ca" with its server and self-signed certificates, then the untrusted authority
 * "other-ca". Only then can Issue sign further certificates with either authority, chosen by file
 * prefix. Any failing command throws, and files already written stay in the folder.
 */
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
    // The tool's output is discarded; a nonzero result means the shell could not run or the
    // command exited with an error.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

std::string Quoted(const boost::filesystem::path& path)
{
    // Single quotes keep a path containing spaces as one shell word.
    return "'" + path.string() + "'";
}

// EC keys: made in milliseconds, where RSA keys take a noticeable part of a second each.
const std::string kEcKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// A certificate for the subject alternative names, signed by the authority of caPrefix
// (its "<caPrefix>.pem" and "<caPrefix>.key"); a negative days gives one already expired.
TlsIdentity Issue(const boost::filesystem::path& folder, const std::string& name, const std::string& altNames,
                  const std::string& caPrefix, int days)
{
    // The key and the signing request are written next to the certificate as "<name>.key" and
    // "<name>.csr".
    const auto file = [&](const std::string& suffix) { return Quoted(folder / (name + suffix)); };
    Run("openssl req" + kEcKey + " -subj '/CN=" + name + "' -addext 'subjectAltName=" + altNames + "' -keyout " +
        file(".key") + " -out " + file(".csr"));
    // -copy_extensions copy carries the subjectAltName from the request into the certificate.
    // -CAcreateserial creates the authority's serial file on first use, and later signings reuse
    // it.
    Run("openssl x509 -req -copy_extensions copy -days " + std::to_string(days) + " -in " + file(".csr") + " -CA " +
        Quoted(folder / (caPrefix + ".pem")) + " -CAkey " + Quoted(folder / (caPrefix + ".key")) +
        " -CAcreateserial -out " + file(".pem"));
    return {(folder / (name + ".pem")).string(), (folder / (name + ".key")).string()};
}

void MakeAuthority(const boost::filesystem::path& folder, const std::string& prefix, const std::string& name)
{
    // -x509 makes req emit a self-signed certificate at once, valid for two days.
    Run("openssl req -x509" + kEcKey + " -subj '/CN=" + name + "' -days 2 -keyout " +
        Quoted(folder / (prefix + ".key")) + " -out " + Quoted(folder / (prefix + ".pem")));
}
} // namespace

TestCertificates TestCertificates::Create(const boost::filesystem::path& folder)
{
    const auto file = [&](const char* name) { return folder / name; };
    const std::string days = " -days 2";
    const std::string names = " -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'";

    // The trusted authority, signed by itself; its key signs server.pem below and every Issue call
    // with prefix "ca".
    Run("openssl req -x509 -newkey rsa:2048 -nodes -subj '/CN=Updater Test CA'" + days + " -keyout " +
        Quoted(file("ca.key")) + " -out " + Quoted(file("ca.pem")));
    Run("openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost'" + names + " -keyout " + Quoted(file("server.key")) +
        " -out " + Quoted(file("server.csr")));
    Run("openssl x509 -req -copy_extensions copy" + days + " -in " + Quoted(file("server.csr")) + " -CA " +
        Quoted(file("ca.pem")) + " -CAkey " + Quoted(file("ca.key")) + " -CAcreateserial -out " +
        Quoted(file("server.pem")));
    // A self-signed leaf carrying the same names as the server certificate, so only its issuer
    // differs.
    Run("openssl req -x509 -newkey rsa:2048 -nodes -subj '/CN=localhost'" + names + days + " -keyout " +
        Quoted(file("self.key")) + " -out " + Quoted(file("self.pem")));
    // Must come before the Issue call with prefix "other-ca", which reads this authority's .pem
    // and .key.
    MakeAuthority(folder, "other-ca", "Untrusted Test CA");

    TestCertificates certificates;
    certificates.caFile = file("ca.pem");
    certificates.server = {file("server.pem").string(), file("server.key").string()};
    certificates.selfSigned = {file("self.pem").string(), file("self.key").string()};
    certificates.localhostOnly = Issue(folder, "localhost-only", "DNS:localhost", "ca", 2);
    certificates.addressOnly = Issue(folder, "address-only", "IP:127.0.0.1", "ca", 2);
    certificates.expired = Issue(folder, "expired", "DNS:localhost", "ca", -1);
    // Signed by "other-ca", whose certificate is not among the returned fields, so nothing trusts
    // it.
    certificates.unknownIssuer = Issue(folder, "unknown-issuer", "DNS:localhost", "other-ca", 2);
    return certificates;
}
} // namespace Velmora::Testing
