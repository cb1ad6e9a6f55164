/*
 * Error values of the messaging layer and their texts. An IPCErrorCode pairs a value with a detail
 * text, and GetErrorMessage appends that detail to the value's text.
 */
#include "interprocess/src/IPCErrorCode.h"

namespace Velmora::IPC
{
const char* const IPCErrorCodeMessages[7] = {
    "No error.",
    "Unknown error.",
    "Connection to server process failed. ",
    "Timeout while waiting for a reply.",
    "Another operation is in progress.",
    "Tried to receive a reply but not message was sent.",
    "The received message is malformed.",
};

const IPCErrorCode IPCErrorCode::ok(kNoError);

IPCErrorCode::IPCErrorCode(IPCErrorCodeEnum value, const std::string& detail) : mValue(value), mDetail(detail)
{
}

std::string IPCErrorCode::GetErrorMessage() const
{
    return GetErrorMessage(GetValue()) + mDetail;
}

std::string IPCErrorCode::GetErrorMessage(IPCErrorCodeEnum value)
{
    // kNoError and out-of-range values give an empty text, so the array's first entry is never
    // returned.
    if (value < kUnknownError || value > kMalformedMessage)
        return std::string();
    return IPCErrorCodeMessages[value];
}
} // namespace Velmora::IPC
