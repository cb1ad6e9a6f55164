#include <string>

#include <gtest/gtest.h>

#include "platform/helper/HelperProtocol.h"

namespace HelperProtocol = Velmora::HelperProtocol;

// A helper already installed on a machine speaks the words it was built with: any
// change to them here breaks every installed helper, so they are pinned.
TEST(HelperProtocolTest, WordsOnTheWire)
{
    EXPECT_STREQ("UpdaterHelper", HelperProtocol::kHelperName);
    EXPECT_STREQ("com.Velmora.UpdaterHelper", HelperProtocol::kHelperLabel);
    EXPECT_STREQ("updater", HelperProtocol::kClientName);
    EXPECT_STREQ("source", HelperProtocol::kSourceKey);
    EXPECT_STREQ("message", HelperProtocol::kMessageKey);
    EXPECT_STREQ("authorization", HelperProtocol::kAuthorizationKey);
    EXPECT_STREQ("ok", HelperProtocol::kSuccessReply);
    EXPECT_EQ("run /usr/sbin/installer -verboseR -target / -pkg ",
              std::string(HelperProtocol::kRunPrefix) + HelperProtocol::kInstallerCommand);
}
