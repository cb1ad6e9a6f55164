/*
 * Gives a test a uniquely named folder under the system temporary folder for the object's
 * lifetime. Path names a file inside it, Write creates or overwrites one, and destruction removes
 * the folder with everything in it.
 */
#pragma once

#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

namespace Velmora::Testing
{
// A fresh folder under the system's temporary folder, removed with its content.
class TempFolder
{
public:
    // unique_path turns each % into a random hex digit, so folders of concurrent tests almost
    // never collide.
    TempFolder()
        : mPath(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("test-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(mPath);
    }

    ~TempFolder()
    {
        boost::system::error_code ignored;
        // The error_code overload keeps the destructor from throwing; a folder that cannot be
        // removed is left behind.
        boost::filesystem::remove_all(mPath, ignored);
    }

    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    boost::filesystem::path Path(const std::string& name) const { return mPath / name; }

    boost::filesystem::path Write(const std::string& name, const std::string& content) const
    {
        const boost::filesystem::path file = Path(name);
        // The unnamed stream closes at the end of this statement, so the file is complete once
        // Write returns.
        std::ofstream(file.string(), std::ios::binary) << content;
        return file;
    }

private:
    boost::filesystem::path mPath;
};
} // namespace Velmora::Testing
