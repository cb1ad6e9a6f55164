/*
 * These tests cover ProductLock, which takes a lock through a hidden file in a download folder,
 * keyed either by a SKU or by an installer's file name. FileName percent-encodes '/', space, '%',
 * newline and non-ASCII bytes but keeps letters, digits, '.', '-' and '_', so any SKU gives one
 * name inside the folder. InstallerFileName puts '@' where FileName puts '-', so the two kinds of
 * name never meet. Acquire and AcquireForInstaller answer kAcquired, kHeldByAnotherRun or kFailed.
 * A lock is held until its object is destroyed, and the file is left behind.
 */
#include "updatemanager/src/ProductLock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "tests/support/TempFolder.h"

namespace Velmora::Testing
{
namespace
{
namespace fs = boost::filesystem;
using UpdateManager::ProductLock;

TEST(ProductLockTest, FileNameIsOneNameInTheFolderPerSku)
{
    // Each pair is a SKU and its lock file name. '../../etc/passwd' becomes one flat name with %2F
    // for each slash. '%' is encoded as well, so an encoded SKU cannot collide with one that
    // already holds '%2F'.
    const std::pair<std::string, std::string> cases[] = {
        {"ABC-1.0_x", ".updater-ABC-1.0_x.lock"},
        {"../../etc/passwd", ".updater-..%2F..%2Fetc%2Fpasswd.lock"},
        {"a b%", ".updater-a%20b%25.lock"},
        {"\xc3\xa9\n", ".updater-%C3%A9%0A.lock"},
    };
    for (const auto& [sku, name] : cases)
        EXPECT_EQ(name, ProductLock::FileName(sku)) << sku;
    // An installer's lock is never a product's, whatever the names.
    EXPECT_EQ(".updater@Product-2.0.dmg.lock", ProductLock::InstallerFileName("Product-2.0.dmg"));
    EXPECT_NE(ProductLock::FileName("P.dmg"), ProductLock::InstallerFileName("P.dmg"));
}

// Two products whose installers have the same file name share that file's lock.
TEST(ProductLockTest, AnInstallerFileHasOneHolder)
{
    TempFolder folder;
    const fs::path installer = folder.Path("Downloads") / "Product-2.0.dmg";
    std::string error;
    ProductLock first;
    ASSERT_EQ(ProductLock::Outcome::kAcquired, first.AcquireForInstaller(installer, error)) << error;
    ProductLock second;
    // A second object in this same process is refused too, so the lock is held per object and not
    // per process.
    EXPECT_EQ(ProductLock::Outcome::kHeldByAnotherRun, second.AcquireForInstaller(installer, error));
    // The product locks are other files.
    ProductLock product;
    // The SKU here equals the installer's file name, yet its lock is a different file and is free.
    EXPECT_EQ(ProductLock::Outcome::kAcquired, product.Acquire(installer.parent_path(), "Product-2.0.dmg", error))
        << error;
    EXPECT_TRUE(fs::is_regular_file(installer.parent_path() / ".updater@Product-2.0.dmg.lock"));
    // The installer lock sits beside the installer, and taking it does not create the installer
    // file.
    EXPECT_FALSE(fs::exists(installer));
}

TEST(ProductLockTest, OneHolderPerProductUntilItGoes)
{
    TempFolder folder;
    const fs::path downloads = folder.Path("Downloads");
    std::string error;
    auto first = std::make_unique<ProductLock>();
    ASSERT_EQ(ProductLock::Outcome::kAcquired, first->Acquire(downloads, "ABC", error)) << error;
    EXPECT_TRUE(first->Held());

    ProductLock second;
    EXPECT_EQ(ProductLock::Outcome::kHeldByAnotherRun, second.Acquire(downloads, "ABC", error));
    EXPECT_FALSE(second.Held());
    ProductLock otherProduct;
    EXPECT_EQ(ProductLock::Outcome::kAcquired, otherProduct.Acquire(downloads, "ABD", error)) << error;

    // Destroying the holder frees the lock, and the object that was refused before can now take
    // it.
    first.reset();
    EXPECT_EQ(ProductLock::Outcome::kAcquired, second.Acquire(downloads, "ABC", error)) << error;
    // The lock file stays: another run may have it open already.
    EXPECT_TRUE(fs::is_regular_file(downloads / ProductLock::FileName("ABC")));
}

// Whatever stands in the lock file's place is refused without being followed, opened for
// long or changed.
TEST(ProductLockTest, RefusesAnythingButARegularFileInItsPlace)
{
    TempFolder folder;
    const fs::path lockFile = folder.Path(ProductLock::FileName("ABC"));
    const fs::path target = folder.Write("target", "keep");
    // Each maker puts a different entry where the lock file goes: a link to a real file, a
    // dangling link, a FIFO and an empty folder.
    const std::function<void()> makers[] = {
        [&] { fs::create_symlink(target, lockFile); },
        [&] { fs::create_symlink(folder.Path("dangling"), lockFile); },
        [&] { ASSERT_EQ(0, ::mkfifo(lockFile.c_str(), 0600)); },
        [&] { fs::create_directory(lockFile); },
    };
    for (const auto& make : makers)
    {
        // This clears what the previous maker left. Removing a link does not touch its target.
        fs::remove(lockFile);
        make();
        ProductLock lock;
        std::string error;
        // Path("") is the temporary folder itself, where lockFile was made.
        EXPECT_EQ(ProductLock::Outcome::kFailed, lock.Acquire(folder.Path(""), "ABC", error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(lock.Held());
    }
    // This file would exist if the dangling link had been followed while creating the lock file.
    EXPECT_FALSE(fs::exists(folder.Path("dangling")));
    std::ifstream in(target.string());
    std::string content;
    in >> content;
    EXPECT_EQ("keep", content);
}

TEST(ProductLockTest, MissingParentFolderIsAnError)
{
    TempFolder folder;
    ProductLock lock;
    std::string error;
    EXPECT_EQ(ProductLock::Outcome::kFailed, lock.Acquire(folder.Path("no/Downloads"), "ABC", error));
    // The error message names the folder that was missing.
    EXPECT_NE(std::string::npos, error.find("no/Downloads")) << error;
}
} // namespace
} // namespace Velmora::Testing
