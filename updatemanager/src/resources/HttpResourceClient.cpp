/*
 * Fetches a small JSON answer through the inherited HttpClient into memory and parses it. The size
 * limit is checked against the announced length before reading, then against the collected text
 * after each block, and the transfer is cancelled once the limit is passed. Only a body that ended
 * as kFinished is parsed, and ParseJson bounds its nesting depth before Boost's reader sees it.
 */
#include "updatemanager/src/resources/HttpResourceClient.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "basictools/logger/CLog.h"
#include "updatemanager/src/JsonFile.h"
#include "updatemanager/src/Log.h"

namespace Velmora::UpdateManager
{
namespace
{
void LogTooLarge(const std::string& url, std::int64_t size)
{
    Log()->buildLog("web", eLogError, "Response too large: ", WithoutPassword(url), " sends at least ", size,
                    " bytes, at most ", HttpResourceClient::kMaxResponseSize, " are accepted");
}
} // namespace

bool HttpResourceClient::Get(const std::string& url, boost::property_tree::ptree& tree, std::function<void(double)>)
{
    std::ostringstream body;
    Setup(url);
    if (!HasSetupSucceeded())
        return false;
    // An unknown length (-1) passes this check and is caught by the one inside the loop.
    const std::int64_t announced = GetTotalLenght();
    if (announced > static_cast<std::int64_t>(kMaxResponseSize))
    {
        LogTooLarge(url, announced);
        Cancel();
        return false;
    }
    while (HasBytesToRead())
    {
        Read(body);
        // Checked after every block, so the memory used stays within the limit plus one block.
        if (body.tellp() > static_cast<std::streamoff>(kMaxResponseSize))
        {
            LogTooLarge(url, body.tellp());
            Cancel();
            return false;
        }
    }
    // A cut or mismatched body is never parsed, even when its text might be valid JSON.
    if (GetResult() != kFinished)
        return false;
    return ParseJson(body.str(), tree);
}

bool HttpResourceClient::ParseJson(const std::string& body, boost::property_tree::ptree& tree)
{
    if (!JsonNestingWithin(body, kMaxJsonDepth))
    {
        Log()->buildLog("web", eLogError, "Invalid json format Response: nested deeper than ", kMaxJsonDepth,
                        " levels");
        return false;
    }
    try
    {
        std::istringstream stream(body);
        boost::property_tree::read_json(stream, tree);
        return true;
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        Log()->buildLog("web", eLogError, "Invalid json format Response: ", e.what());
    }
    catch (const std::exception&)
    {
        Log()->buildLog("web", eLogError, "Fatal error reading json response.");
    }
    return false;
}
} // namespace Velmora::UpdateManager
