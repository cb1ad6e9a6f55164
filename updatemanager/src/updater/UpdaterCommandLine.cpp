/*
 * Parses the updater's arguments, prints its usage, and replaces the process with the product's
 * relaunch command.
 */
#include "updatemanager/src/updater/UpdaterCommandLine.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace Velmora::Updater
{
UpdaterCommandLine UpdaterCommandLine::Parse(const juce::StringArray& arguments)
{
    UpdaterCommandLine result;
    // These flags mean the next argument is a value. For "--product-sku p -- /A/B.app x", sku is
    // "p" and the relaunch arguments are "/A/B.app" and "x".
    bool expectSku = false;
    bool expectServer = false;
    bool relaunchMode = false;

    for (const juce::String& argument : arguments)
    {
        // After "--", every argument goes to the relaunch lists, even "--server" or
        // "--product-sku". Unknown arguments before it are ignored.
        if (relaunchMode)
        {
            result.relaunchArguments.push_back(argument.toStdString());
            result.relaunchCommandLine.push_back(argument.quoted('"').toStdString());
        }
        else if (expectSku)
        {
            // The value is taken as is, so "--product-sku --server" makes the SKU "--server".
            result.sku = argument.toStdString();
            expectSku = false;
        }
        else if (expectServer)
        {
            result.server = argument.toStdString();
            expectServer = false;
        }
        else if (argument == "--product-sku")
            expectSku = true;
        else if (argument == "--server")
            expectServer = true;
        else if (argument == "--")
            relaunchMode = true;
    }
    // Only a dangling "--product-sku" is recorded. A dangling "--server" just leaves server empty.
    result.skuMissingValue = expectSku;
    return result;
}

bool UpdaterCommandLine::HasProductSku() const
{
    return !skuMissingValue && !sku.empty();
}

void UpdaterCommandLine::PrintUsage(std::ostream& out)
{
    out << "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]" << std::endl;
    out << "Example: updater --product-sku myproduct -- \"/Application/Velmora/My Product.app\" myarg1 myarg2"
        << std::endl;
}

std::string RelaunchProgramPath(const std::string& first)
{
    // "\"/A/My P.app\"" gives "/A/My P.app". A lone '"' has size 1 and is returned as is.
    if (first.size() >= 2 && first.front() == '"' && first.back() == '"')
        return first.substr(1, first.size() - 2);
    return first;
}

void RelaunchProduct(const std::vector<std::string>& arguments)
{
    if (!arguments.empty())
    {
        // argv points into the strings of arguments, which stay alive until execv. argv[0] is the
        // first argument as given, quotes included.
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // What was written so far must not be lost with this process image.
        std::cout.flush();
        std::fflush(stdout);
        // execv returns only when it fails, and then the code falls through to _exit.
        execv(RelaunchProgramPath(arguments.front()).c_str(), argv.data());
    }
    // _exit skips stream flushing and atexit handlers, which is why output was flushed before
    // execv.
    _exit(1);
}
} // namespace Velmora::Updater
