#pragma once

#include <istream>
#include <string>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include "tests/support/LoopbackHttpServer.h"

namespace Velmora::Testing
{
// A GET of target from the server over a POCO session of its own, read as far as the
// response head: the body is left in the session's connection for the test to read.
struct OpenAnswer
{
    OpenAnswer(const LoopbackHttpServer& server, const std::string& target) : session("127.0.0.1", server.Port())
    {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        body = &session.receiveResponse(response);
    }

    Poco::Net::HTTPClientSession session;
    Poco::Net::HTTPResponse response;
    std::istream* body = nullptr;
};

// Every block a body reader (HasMore, Take) hands out, until it has none left.
template <class Body>
std::string TakeAll(Body& body)
{
    std::string taken;
    while (body.HasMore())
        taken += body.Take();
    return taken;
}
} // namespace Velmora::Testing
