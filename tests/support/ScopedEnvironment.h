#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace Velmora::Testing
{
// Sets an environment variable for the scope and restores the former value.
class ScopedEnvironment
{
public:
    ScopedEnvironment(std::string name, const std::string& value)
        : mName(std::move(name))
    {
        if (const char* former = std::getenv(mName.c_str()))
            mFormer = former;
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
    std::optional<std::string> mFormer;
};
} // namespace Velmora::Testing
