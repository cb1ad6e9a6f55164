/*
 * Two scope guards for tests. TemporaryFolder creates a uniquely named folder under the system
 * temporary folder and removes it with its content at destruction. ScopedEnvironment sets one
 * environment variable and, at destruction, puts back its former value or unsets it.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <boost/filesystem.hpp>

namespace Velmora::Testing
{
// A fresh folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder
{
public:
    TemporaryFolder()
        : mPath(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("updater-test-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(mPath);
    }

    ~TemporaryFolder()
    {
        boost::system::error_code ignored;
        // The error_code overload keeps the destructor from throwing when removal fails.
        boost::filesystem::remove_all(mPath, ignored);
    }

    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const boost::filesystem::path& Path() const { return mPath; }

private:
    boost::filesystem::path mPath;
};

// Sets an environment variable for the scope and restores the former value.
class ScopedEnvironment
{
public:
    ScopedEnvironment(std::string name, const std::string& value)
        : mName(std::move(name))
    {
        // A null result means the variable was unset, so mFormer stays empty and the destructor
        // unsets it instead of setting an empty value.
        if (const char* former = std::getenv(mName.c_str()))
            mFormer = former;
        // The last argument 1 overwrites any existing value.
        setenv(mName.c_str(), value.c_str(), 1);
    }

    ~ScopedEnvironment()
    {
        if (mFormer)
            setenv(mName.c_str(), mFormer->c_str(), 1);
        else
            unsetenv(mName.c_str());
    }

    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string mName;
    // Empty when the variable did not exist before construction.
    std::optional<std::string> mFormer;
};
} // namespace Velmora::Testing
