#pragma once

#include <boost/filesystem/path.hpp>

#include "tests/support/LoopbackHttpServer.h"

namespace Velmora::Testing
{
// A throwaway certificate authority and a server certificate for "localhost" signed by it,
// made with the openssl tool in the given folder.
struct TestCertificates
{
    boost::filesystem::path caFile; // the authority's certificate, to trust
    TlsIdentity server;             // signed by the authority
    TlsIdentity selfSigned;         // for "localhost" too, but signed by nobody trusted

    // Throws std::runtime_error when openssl fails.
    static TestCertificates Create(const boost::filesystem::path& folder);
};
} // namespace Velmora::Testing
