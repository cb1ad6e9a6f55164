/*
 * Pins the error codes' text table and how messages are built. Each value has fixed text, and a
 * message is that text followed by the detail, with kNoError adding no text. Truth and equality
 * depend on the value alone and ignore the detail.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/IPCErrorCode.h"
#include "platform/helper/HelperProtocol.h"

using namespace Velmora::IPC;

// The helper's label, which the helper protocol spells out, is its name in this domain.
TEST(IPCCommonTest, TheHelperLabelIsTheHelperNameInTheDomain)
{
    EXPECT_EQ(kMacDomainName + Velmora::HelperProtocol::kHelperName, Velmora::HelperProtocol::kHelperLabel);
}

TEST(IPCErrorCodeTest, TextsOfEveryValue)
{
    // Each row holds an enumerator with its exact text, including the trailing space and wording,
    // so any edit to IPCErrorCodeMessages must be mirrored here.
    const struct
    {
        IPCErrorCodeEnum value;
        const char* text;
    } table[] = {
        {kNoError, "No error."},
        {kUnknownError, "Unknown error."},
        {kServerConnectionFailed, "Connection to server process failed. "},
        {kReplyTimeout, "Timeout while waiting for a reply."},
        {kOperationInProgress, "Another operation is in progress."},
        {kNoMessageSent, "Tried to receive a reply but not message was sent."},
        {kMalformedMessage, "The received message is malformed."},
    };
    for (const auto& row : table)
    {
        EXPECT_STREQ(IPCErrorCodeMessages[row.value], row.text);
        // kNoError keeps its text in the table, but both the static and the instance
        // GetErrorMessage give an empty string for it.
        const std::string expected = row.value == kNoError ? "" : row.text;
        EXPECT_EQ(IPCErrorCode::GetErrorMessage(row.value), expected) << row.value;
        EXPECT_EQ(IPCErrorCode(row.value).GetErrorMessage(), expected) << row.value;
    }
}

TEST(IPCErrorCodeTest, MessageIsTextFollowedByDetail)
{
    EXPECT_EQ(IPCErrorCode::ok.GetErrorMessage(), "");
    EXPECT_EQ(IPCErrorCode(kNoError, "x").GetErrorMessage(), "x");
    EXPECT_EQ(IPCErrorCode(kOperationInProgress, "x").GetErrorMessage(), "Another operation is in progress.x");
    // For values outside the table rows, no text is added: the message is the detail alone, or
    // empty when there is no detail.
    EXPECT_EQ(IPCErrorCode(static_cast<IPCErrorCodeEnum>(7), "x").GetErrorMessage(), "x");
    EXPECT_EQ(IPCErrorCode::GetErrorMessage(static_cast<IPCErrorCodeEnum>(-1)), "");
}

TEST(IPCErrorCodeTest, TruthAndEquality)
{
    EXPECT_FALSE(static_cast<bool>(IPCErrorCode::ok));
    EXPECT_EQ(IPCErrorCode::ok.GetValue(), kNoError);
    EXPECT_TRUE(IPCErrorCode::ok.GetDetail().empty());
    // Every value from 1 to 6 converts to true, while ok converts to false.
    for (int value = 1; value <= 6; ++value)
        EXPECT_TRUE(static_cast<bool>(IPCErrorCode(static_cast<IPCErrorCodeEnum>(value))));

    // Details never affect equality, so a kNoError carrying a detail still equals ok.
    EXPECT_TRUE(IPCErrorCode(kServerConnectionFailed, "a") == IPCErrorCode(kServerConnectionFailed, "b"));
    EXPECT_FALSE(IPCErrorCode(kServerConnectionFailed) == IPCErrorCode(kUnknownError));
    EXPECT_TRUE(IPCErrorCode(kNoError, "detail") == IPCErrorCode::ok);
}
