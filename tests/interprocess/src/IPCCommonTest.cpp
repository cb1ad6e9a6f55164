#include <gtest/gtest.h>

#include "interprocess/src/IPCCommon.h"
#include "platform/protocol/HelperProtocol.h"

using namespace Velmora::IPC;

// The updater reaches a service by its domain and name; the helper listens at its label.
TEST(IPCCommonTest, TheHelpersServiceNameIsTheLabelItListensAt)
{
    EXPECT_EQ(kMacDomainName + Velmora::HelperProtocol::kHelperName, Velmora::HelperProtocol::kHelperLabel);
}
