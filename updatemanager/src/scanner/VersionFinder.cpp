/*
 * Finds the installed version of a product from one or more sources. FileVersionFinder checks that
 * its path exists and reads the bundle version there. RegKeyVersionFinder only splits and keeps
 * its key, and its Get reports nothing found. VersionFinderSet asks its finders in the order they
 * were added and stops at the first one that reads a version. Otherwise it leaves kUnknownVersion
 * when some finder saw the product, or kNotInstalled when none did.
 */
#include "updatemanager/src/scanner/VersionFinder.h"

#include <cstdlib>

#include "basictools/logger/CLog.h"
#include "basictools/sharedobject.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/PathExists.h"

namespace Velmora::UpdateManager
{
const std::string VersionFinder::kUnknownVersion = "unknown";
const std::string VersionFinder::kNotInstalled = "not_installed";

VersionFinder::~VersionFinder() = default;

// The location token is replaced once, here, so every later Get uses the resolved path.
FileVersionFinder::FileVersionFinder(const std::string& path) : mPath(ReplaceKnownLocation(path))
{
}

FileVersionFinder::~FileVersionFinder() = default;

std::string FileVersionFinder::ReplaceKnownLocation(std::string path)
{
    if (path.empty() || path[0] != '<')
        return path;
    // A leading '<' with no '>' leaves the path unchanged. For "<data>Foo.app", close is 5, the
    // token is "<data>" and the result is "/Library/Foo.app".
    const std::string::size_type close = path.find('>');
    if (close == std::string::npos)
        return path;

    const std::string token = path.substr(0, close + 1);
    std::string replacement;
    if (token == "<pf86>" || token == "<pf64>")
        replacement = "";
    else if (token == "<data>")
        replacement = "/Library/";
    else if (token == "<user>")
        replacement = "~/";
    else
        return path;

    // Only "<user>" gives a replacement that starts with '~'. With HOME set to "/Users/a" it
    // becomes "/Users/a/". Without HOME the literal "~/" is kept.
    if (!replacement.empty() && replacement[0] == '~')
    {
        if (const char* home = std::getenv("HOME"))
            replacement.replace(0, 1, home);
    }
    // Only the token's characters are replaced, so "<user>x" becomes "/Users/a/x".
    return path.replace(0, token.size(), replacement);
}

bool FileVersionFinder::Get(std::string& version, bool& found) const
{
    boost::system::error_code ec;
    // found is set before the version is read, so a bundle whose version cannot be read still
    // counts as installed.
    found = PathExists(mPath, ec);
    if (!found)
        return false;
    if (!SharedObject::GetBundleVersionMac(mPath, version))
        return false;
    Log()->buildLog(kManagerLogCategory, eLogDebug, "FileVersion: Found version ", version, " for item ", mPath);
    return true;
}

RegKeyVersionFinder::RegKeyVersionFinder(const std::wstring& key, const std::wstring& second, const std::wstring& third)
    : mSecond(second), mThird(third)
{
    // For L"A\\B\\Ver" the key path is L"A\\B" and the value name is L"Ver". A key with no
    // separator is stored whole in both fields.
    const std::wstring::size_type separator = key.find_last_of(L"/\\");
    if (separator == std::wstring::npos)
    {
        mKeyPath = key;
        mValueName = key;
    }
    else
    {
        mKeyPath = key.substr(0, separator);
        mValueName = key.substr(separator + 1);
    }
}

RegKeyVersionFinder::~RegKeyVersionFinder() = default;

bool RegKeyVersionFinder::Get(std::string& /*version*/, bool& found) const
{
    found = false;
    return false;
}

VersionFinderSet::~VersionFinderSet() = default;

void VersionFinderSet::Add(std::unique_ptr<VersionFinder> finder)
{
    mFinders.push_back(std::move(finder));
}

bool VersionFinderSet::Get(std::string& version, bool& found) const
{
    found = false;
    // This default survives when finders saw the product but none could read its version.
    version = kUnknownVersion;
    for (const std::unique_ptr<VersionFinder>& finder : mFinders)
    {
        bool foundHere = false;
        const bool read = finder->Get(version, foundHere);
        // Found accumulates over the finders, so a later finder that finds nothing cannot clear an
        // earlier find.
        found = found || foundHere;
        if (read)
            return true;
    }
    // kNotInstalled replaces the default only when no finder saw the product at all.
    if (!found)
        version = kNotInstalled;
    Log()->buildLog(kManagerLogCategory, eLogDebug, "VersionFinderSet: Didn't find any version number.");
    return false;
}
} // namespace Velmora::UpdateManager
