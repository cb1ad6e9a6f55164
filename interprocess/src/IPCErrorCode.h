#pragma once

#include <cstdint>
#include <string>

namespace Velmora::IPC
{
enum IPCErrorCodeEnum : std::int32_t
{
    kNoError = 0,
    kUnknownError = 1,
    kServerConnectionFailed = 2,
    kReplyTimeout = 3,
    kOperationInProgress = 4,
    kNoMessageSent = 5,
    kMalformedMessage = 6,
};

// Texts of the error values, indexed by value.
extern const char* const IPCErrorCodeMessages[7];

// Outcome of a messaging operation: a value and an extra detail text.
// Converts to true when it is an error.
class IPCErrorCode
{
public:
    IPCErrorCode(IPCErrorCodeEnum value, const std::string& detail = std::string());
    virtual ~IPCErrorCode() = default;

    IPCErrorCode(const IPCErrorCode&) = default;
    IPCErrorCode(IPCErrorCode&&) = default;
    IPCErrorCode& operator=(const IPCErrorCode&) = default;
    IPCErrorCode& operator=(IPCErrorCode&&) = default;

    explicit operator bool() const { return mValue != kNoError; }
    // Compares the values only; the details may differ.
    bool operator==(const IPCErrorCode& other) const { return mValue == other.mValue; }

    IPCErrorCodeEnum GetValue() const { return static_cast<IPCErrorCodeEnum>(mValue); }
    const std::string& GetDetail() const { return mDetail; }

    // The text of the value followed by the detail.
    std::string GetErrorMessage() const;
    // The text of the value; empty for kNoError and for unknown values.
    static std::string GetErrorMessage(IPCErrorCodeEnum value);

    static const IPCErrorCode ok;

private:
    std::int32_t mValue;
    std::string mDetail;
};
} // namespace Velmora::IPC
