/*
 * Gives each fuzz target its own uniquely named folder under the system temp directory. The folder
 * is created at construction and removed, with its contents, at destruction. Write replaces a
 * file's whole contents with raw bytes.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>

#include <boost/filesystem.hpp>

namespace Velmora::Testing
{
// A private folder for one fuzzing process, removed when it ends.
class FuzzFolder
{
public:
    FuzzFolder()
        : mPath(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("fuzz-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(mPath);
    }

    ~FuzzFolder()
    {
        // The error-code overload keeps remove_all from throwing in a destructor, and a failed
        // removal is dropped.
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mPath, ignored);
    }

    const boost::filesystem::path& Path() const { return mPath; }

    static void Write(const boost::filesystem::path& file, const uint8_t* data, size_t size)
    {
        std::ofstream(file.string(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

private:
    boost::filesystem::path mPath;
};
} // namespace Velmora::Testing
