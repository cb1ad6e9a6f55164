/*
 * These tests cover ProductModel's starting state and its copies. A new model's installer reports
 * kError and progress -1 and is not initialized, its description is empty, and a download job
 * already exists. Building one logs its name on the "download" channel. A copy holds the
 * description and installer by value but shares the one download job.
 */
#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "updatemanager/src/ProductModel.h"

using namespace Velmora::UpdateManager;
using Velmora::Testing::LogCapture;

TEST(ProductModelTest, FreshModelIsNotEvaluatedYet)
{
    LogCapture log;
    log.Enable("download");
    {
        const ProductModel model("soft/ABC");
        EXPECT_EQ(model.installer.GetStatus(), kError);
        EXPECT_EQ(model.installer.GetProgress(), -1.0);
        EXPECT_FALSE(model.installer.IsInitialized());
        EXPECT_TRUE(model.description.sku.empty());
        EXPECT_TRUE(model.description.version.empty());
        EXPECT_EQ(model.description.size, 0u);
        ASSERT_NE(model.downloader, nullptr);
    }
    // Finish runs after the model's scope has closed, so anything logged while the model is
    // destroyed is captured as well.
    log.Finish();
    EXPECT_TRUE(log.Contains("soft/ABC"));
}

TEST(ProductModelTest, CopiesShareTheDownloadJob)
{
    auto model = std::make_unique<ProductModel>("soft/ABC");
    model->description.sku = "ABC";
    model->installer.SetStatus(kUpdateNeeded);

    const ProductModel copy(*model);
    EXPECT_EQ(copy.downloader.get(), model->downloader.get());
    EXPECT_EQ(copy.description.sku, "ABC");
    EXPECT_EQ(copy.installer.GetStatus(), kUpdateNeeded);

    // The copy's status stays kUpdateNeeded, so the installer was copied and not shared.
    model->installer.SetStatus(kError);
    EXPECT_EQ(copy.installer.GetStatus(), kUpdateNeeded);

    model.reset();
    // Once the original is gone, the copy is the job's only owner, and the job was never started:
    // state 0, progress 0.
    EXPECT_EQ(copy.downloader.use_count(), 1);
    EXPECT_EQ(copy.downloader->GetState(), 0);
    EXPECT_EQ(copy.downloader->GetProgress(), 0.0);
}
