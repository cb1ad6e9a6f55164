#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// What root did and refused, for an administrator: one line per event in
// <platform root>/var/log/UpdaterHelper.log, a file of root's (0600) reached through
// trusted held folders and bounded like the updater's own log (CLogFile). A line reads
// "<UTC time> <program>[<pid>]: <text>". Safe from any thread.
namespace Velmora::Helper::RootLog
{
// The log file's path under the current platform root.
boost::filesystem::path Path();

// Opens the log for this process, which calls itself program in its lines. When the log
// cannot be opened, standard error says so in one line and Write does nothing.
void Open(const std::string& program);

// Writes one line; newlines and other control characters in text are written as spaces.
void Write(const std::string& text);
} // namespace Velmora::Helper::RootLog
