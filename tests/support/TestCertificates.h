#pragma once

#include <boost/filesystem/path.hpp>

#include "tests/support/LoopbackHttpServer.h"

namespace Velmora::Testing
{
// A throwaway certificate authority and server certificates, made with the openssl tool in
// the given folder. Unless said otherwise a certificate is signed by the authority.
struct TestCertificates
{
    boost::filesystem::path caFile; // the authority's certificate, to trust
    TlsIdentity server;             // for "localhost" and 127.0.0.1
    TlsIdentity selfSigned;         // for "localhost" too, but signed by nobody trusted
    TlsIdentity localhostOnly;      // for the name "localhost" alone
    TlsIdentity addressOnly;        // for the address 127.0.0.1 alone
    TlsIdentity expired;            // for "localhost", past its end date
    TlsIdentity unknownIssuer;      // for "localhost", signed by another authority, not trusted

    // Throws std::runtime_error when openssl fails.
    static TestCertificates Create(const boost::filesystem::path& folder);
};
} // namespace Velmora::Testing
