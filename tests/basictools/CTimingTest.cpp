#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "basictools/CTiming.h"
#include "tests/support/LogCapture.h"

TEST(TimingTest, UnitsAndLoggedDuration)
{
    Velmora::Testing::LogCapture capture;
    capture.Enable("timing", eLogNotice);
    {
        Velmora::CTiming micros("Micro", false);
        EXPECT_EQ(micros.GetUnit(), "micros");
        Velmora::CTiming millis("Complete Scan", true);
        EXPECT_EQ(millis.GetUnit(), "ms");
        EXPECT_LT(millis.GetDuration(), 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    capture.Finish();
    const auto messages = capture.Messages();
    ASSERT_EQ(messages.size(), 2u);
    // Destroyed in reverse order: the millisecond timer logs first.
    EXPECT_TRUE(messages[0].rfind("Complete Scan : ", 0) == 0) << messages[0];
    EXPECT_TRUE(messages[0].size() > 3 && messages[0].substr(messages[0].size() - 3) == " ms") << messages[0];
    const long long ms = std::stoll(messages[0].substr(std::string("Complete Scan : ").size()));
    EXPECT_GE(ms, 30);
    EXPECT_TRUE(messages[1].rfind("Micro : ", 0) == 0) << messages[1];
    EXPECT_NE(messages[1].find(" micros"), std::string::npos);
}
