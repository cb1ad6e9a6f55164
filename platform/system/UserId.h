#pragma once

#include <sys/types.h>

#include <string>

namespace Velmora::Platform
{
// A user id written in decimal digits alone (at most 10 of them, no sign) into *user;
// false for any other text and for the id -1, which names no user.
bool ParseUser(const std::string& text, uid_t* user);
} // namespace Velmora::Platform
