/*
 * Checks the text ToString gives each UpdateStatus value from 0 to 11, that values outside that
 * range (12, 1000000 and -1) all share one fallback text, and that ProductKey orders by SKU before
 * type.
 */
#include <gtest/gtest.h>

#include "updatemanager/src/UpdateStatus.h"

using namespace Velmora::UpdateManager;

TEST(UpdateStatusTest, TextOfEveryStatusAndOutOfRangeValues)
{
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "unknown"},
        {1, "up-to-date"},
        {2, "update needed"},
        {3, "download in progress"},
        {4, "download paused"},
        {5, "download error"},
        {6, "installer available"},
        {7, "installer start"},
        {8, "install in progress"},
        {9, "install complete"},
        {10, "latest update doesn't support this OS"},
        {11, "error"},
        {12, "<error state unknown>"},
        {1000000, "<error state unknown>"},
        {-1, "<error state unknown>"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(ToString(static_cast<UpdateStatus>(value)), text) << value;
}

TEST(UpdateStatusTest, ProductKeysOrderBySkuThenType)
{
    EXPECT_LT(ProductKey("A", "soft"), ProductKey("B", "firmware"));
    // Same SKU, so the type decides: "firmware" sorts before "soft".
    EXPECT_LT(ProductKey("A", "firmware"), ProductKey("A", "soft"));
}
