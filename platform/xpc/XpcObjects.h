#pragma once

#include <map>
#include <string>

#include "platform/system/FileDescriptor.h"
#include "platform/xpc/Xpc.h"

// The objects behind the message transport's handles (Xpc.h).
namespace Velmora::Platform::xpc
{
class Object
{
public:
    virtual ~Object() = default;
    virtual type_t Type() const = 0;
};

class StringObject : public Object
{
public:
    explicit StringObject(std::string text) : mText(std::move(text)) {}
    type_t Type() const override { return TYPE_STRING; }
    const std::string& Text() const { return mText; }

private:
    std::string mText;
};

class DataObject : public Object
{
public:
    explicit DataObject(std::string bytes) : mBytes(std::move(bytes)) {}
    type_t Type() const override { return TYPE_DATA; }
    const std::string& Bytes() const { return mBytes; }

private:
    std::string mBytes;
};

// Owns one open descriptor, closed when the value goes.
class FdObject : public Object
{
public:
    explicit FdObject(Velmora::Platform::FileDescriptor descriptor) : mDescriptor(std::move(descriptor)) {}
    type_t Type() const override { return TYPE_FD; }
    int Descriptor() const { return mDescriptor.Get(); }

private:
    Velmora::Platform::FileDescriptor mDescriptor;
};

class ErrorObject : public Object
{
public:
    explicit ErrorObject(std::string description) : mDescription(std::move(description)) {}
    type_t Type() const override { return TYPE_ERROR; }
    const std::string& Description() const { return mDescription; }

private:
    std::string mDescription;
};

// How a dictionary travels: a plain message, a message whose sender waits for a reply,
// or the reply itself. The values are the kind byte of a frame.
enum class MessageKind : unsigned char
{
    kMessage = 0,
    kExpectsReply = 1,
    kReply = 2,
};

// A dictionary holds string, data and descriptor values only.
class DictionaryObject : public Object
{
public:
    type_t Type() const override { return TYPE_DICTIONARY; }

    std::map<std::string, object_t> entries;
    MessageKind kind = MessageKind::kMessage;
};

DictionaryObject* AsDictionary(const object_t& object);
} // namespace Velmora::Platform::xpc
