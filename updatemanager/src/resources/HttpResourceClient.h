#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "updatemanager/src/resources/HttpClient.h"

namespace Velmora::UpdateManager
{
// Fetches a JSON answer of the resource server into a property tree.
class HttpResourceClient : public HttpClient
{
public:
    using HttpClient::HttpClient;

    // A product's resource list is a few kilobytes; anything beyond this is not one.
    static constexpr std::size_t kMaxResponseSize = 1024 * 1024;

    // GETs the URL and parses the body; false when either fails (GetResult tells a
    // failed connection, kConnectionFailed, from the rest). The progress callback is not called.
    bool Get(const std::string& url, boost::property_tree::ptree& tree, std::function<void(double)> progress);

    // Parses a JSON text into the tree; false with a log line when it is not one we accept.
    static bool ParseJson(const std::string& body, boost::property_tree::ptree& tree);
};
} // namespace Velmora::UpdateManager
