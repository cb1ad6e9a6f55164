/*
 * Saves a variable's value at construction, sets or unsets it, and puts back the saved state at
 * destruction.
 */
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
    // mFormer is declared after mName, so Current reads the moved-in name, and it does so before
    // setenv changes the value.
    ScopedEnvironment(std::string name, const std::string& value) : mName(std::move(name)), mFormer(Current(mName))
    {
        setenv(mName.c_str(), value.c_str(), 1);
    }

    // Unsets the variable for the scope.
    ScopedEnvironment(std::string name, std::nullopt_t) : mName(std::move(name)), mFormer(Current(mName))
    {
        unsetenv(mName.c_str());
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
    static std::optional<std::string> Current(const std::string& name)
    {
        // Copies the value, since the pointer getenv returns may not stay valid after the setenv
        // or unsetenv that follows.
        if (const char* value = std::getenv(name.c_str()))
            return value;
        return std::nullopt;
    }

    std::string mName;
    std::optional<std::string> mFormer;
};
} // namespace Velmora::Testing
