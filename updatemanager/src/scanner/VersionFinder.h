#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{
// One place where the installed version of a product can be read.
class VersionFinder
{
public:
    static const std::string kUnknownVersion;
    static const std::string kNotInstalled;

    virtual ~VersionFinder();

    // True when a version was read into version. found is set when the product was
    // found installed, even if no version could be read.
    virtual bool Get(std::string& version, bool& found) const = 0;
};

// Reads the version of an application bundle.
class FileVersionFinder : public VersionFinder
{
public:
    explicit FileVersionFinder(const std::string& path);
    ~FileVersionFinder() override;

    bool Get(std::string& version, bool& found) const override;

    // Replaces a leading "<pf86>", "<pf64>", "<data>" or "<user>" token; any other
    // path is returned unchanged.
    static std::string ReplaceKnownLocation(std::string path);

private:
    std::string mPath;
};

// A registry value of the other platform; never found here.
class RegKeyVersionFinder : public VersionFinder
{
public:
    // key is split at its last "/" or backslash into key path and value name.
    RegKeyVersionFinder(const std::wstring& key, const std::wstring& second, const std::wstring& third);
    ~RegKeyVersionFinder() override;

    bool Get(std::string& version, bool& found) const override;

    const std::wstring& GetKeyPath() const { return mKeyPath; }
    const std::wstring& GetValueName() const { return mValueName; }
    const std::wstring& GetSecond() const { return mSecond; }
    const std::wstring& GetThird() const { return mThird; }

private:
    std::wstring mKeyPath;
    std::wstring mValueName;
    std::wstring mSecond;
    std::wstring mThird;
};

// Tries its finders in order; the first that reads a version wins.
class VersionFinderSet : public VersionFinder
{
public:
    VersionFinderSet() = default;
    ~VersionFinderSet() override;

    bool Get(std::string& version, bool& found) const override;

    void Add(std::unique_ptr<VersionFinder> finder);
    std::size_t Size() const { return mFinders.size(); }

private:
    std::vector<std::unique_ptr<VersionFinder>> mFinders;
};
} // namespace Velmora::UpdateManager
