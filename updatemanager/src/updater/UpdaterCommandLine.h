#pragma once

#include <juce_core/juce_core.h>

#include <ostream>
#include <string>
#include <vector>

namespace Velmora::Updater
{
// The updater's command line: "--product-sku SKU", optionally "--server HOST", and after
// "--" the command line that starts the product again.
struct UpdaterCommandLine
{
    std::string sku;
    std::string server;
    // The relaunch arguments exactly as given, for execv.
    std::vector<std::string> relaunchArguments;
    // The same arguments, each enclosed in double quotes, for display.
    std::vector<std::string> relaunchCommandLine;
    // "--product-sku" was the last argument.
    bool skuMissingValue = false;

    static UpdaterCommandLine Parse(const juce::StringArray& arguments);

    // False when the usage must be shown: no SKU, an empty one, or a dangling "--product-sku".
    bool HasProductSku() const;

    static void PrintUsage(std::ostream& out);
};

// The program a relaunch runs, given the first relaunch argument: the argument without a
// pair of double quotes around it. A lone quote at either end is part of the file name.
std::string RelaunchProgramPath(const std::string& first);

// Replaces the process with the product's relaunch command: the program path is the first
// argument without a pair of double quotes around it (a lone quote at one end stays part of
// the path), the argument vector all of them,
// unchanged. Only returns to exit with status 1, without further output, when the program
// cannot be executed.
[[noreturn]] void RelaunchProduct(const std::vector<std::string>& arguments);
} // namespace Velmora::Updater
