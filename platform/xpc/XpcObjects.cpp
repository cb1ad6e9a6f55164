/*
 * Builds and reads the message objects. A dictionary takes only string, data and descriptor
 * values: dictionary_create and dictionary_set_value silently skip anything else, and a failed
 * constructor yields null, which is skipped too. A descriptor object owns a duplicate made at
 * fd_create, and fd_dup and dictionary_dup_fd each return a fresh duplicate that the caller must
 * close. The three error objects are made once and the same objects are handed out every time.
 */
#include "platform/xpc/XpcObjects.h"

#include <fcntl.h>

namespace Velmora::Platform::xpc
{
const object_t ERROR_CONNECTION_INVALID = std::make_shared<ErrorObject>("Connection invalid");
const object_t ERROR_CONNECTION_INTERRUPTED = std::make_shared<ErrorObject>("Connection interrupted");
const object_t ERROR_TERMINATION_IMMINENT = std::make_shared<ErrorObject>("Termination imminent");

DictionaryObject* AsDictionary(const object_t& object)
{
    return dynamic_cast<DictionaryObject*>(object.get());
}

type_t get_type(const object_t& object)
{
    return object->Type();
}

object_t string_create(const std::string& text)
{
    return std::make_shared<StringObject>(text);
}

// A null pointer or zero length gives an empty data object, not null.
object_t data_create(const void* bytes, std::size_t length)
{
    if (bytes == nullptr || length == 0)
        return std::make_shared<DataObject>(std::string());
    return std::make_shared<DataObject>(std::string(static_cast<const char*>(bytes), length));
}

object_t fd_create(int descriptor)
{
    // A negative descriptor skips fcntl; both it and a failed duplicate give null.
    const int duplicate = descriptor < 0 ? -1 : ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        return nullptr;
    return std::make_shared<FdObject>(Velmora::Platform::FileDescriptor(duplicate));
}

int fd_dup(const object_t& object)
{
    const auto* held = dynamic_cast<const FdObject*>(object.get());
    return held ? ::fcntl(held->Descriptor(), F_DUPFD_CLOEXEC, 0) : -1;
}

// Pairs beyond the shorter vector are ignored, and a key repeated later overwrites the earlier
// value.
object_t dictionary_create(const std::vector<std::string>& keys, const std::vector<object_t>& values)
{
    auto dictionary = std::make_shared<DictionaryObject>();
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i)
    {
        const object_t& value = values[i];
        if (value && (value->Type() == TYPE_STRING || value->Type() == TYPE_DATA || value->Type() == TYPE_FD))
            dictionary->entries[keys[i]] = value;
    }
    return dictionary;
}

// A reply can only be made for a received dictionary whose kind is kExpectsReply; anything else
// gives null. The reply starts empty, and its kReply kind makes Enqueue send it as a reply.
object_t dictionary_create_reply(const object_t& request)
{
    const DictionaryObject* received = AsDictionary(request);
    if (received == nullptr || received->kind != MessageKind::kExpectsReply)
        return nullptr;
    auto reply = std::make_shared<DictionaryObject>();
    reply->kind = MessageKind::kReply;
    return reply;
}

void dictionary_set_string(const object_t& dictionary, const std::string& key, const std::string& text)
{
    if (DictionaryObject* target = AsDictionary(dictionary))
        target->entries[key] = string_create(text);
}

void dictionary_set_data(const object_t& dictionary, const std::string& key, const void* bytes, std::size_t length)
{
    if (DictionaryObject* target = AsDictionary(dictionary))
        target->entries[key] = data_create(bytes, length);
}

void dictionary_set_value(const object_t& dictionary, const std::string& key, const object_t& value)
{
    DictionaryObject* target = AsDictionary(dictionary);
    if (target && value && (value->Type() == TYPE_STRING || value->Type() == TYPE_DATA || value->Type() == TYPE_FD))
        target->entries[key] = value;
}

// When fd_create fails, the null it returns is refused and the dictionary is left unchanged.
void dictionary_set_fd(const object_t& dictionary, const std::string& key, int descriptor)
{
    dictionary_set_value(dictionary, key, fd_create(descriptor));
}

namespace
{
// A missing key and a value of another type both give null.
const Object* FindValue(const object_t& dictionary, const std::string& key, type_t type)
{
    const DictionaryObject* source = AsDictionary(dictionary);
    if (source == nullptr)
        return nullptr;
    const auto found = source->entries.find(key);
    if (found == source->entries.end() || found->second->Type() != type)
        return nullptr;
    return found->second.get();
}
} // namespace

// The pointer is into the string object itself, so it stays valid at least as long as the
// dictionary holds that entry.
const char* dictionary_get_string(const object_t& dictionary, const std::string& key)
{
    const Object* value = FindValue(dictionary, key, TYPE_STRING);
    return value ? static_cast<const StringObject*>(value)->Text().c_str() : nullptr;
}

// An empty data value returns a non-null pointer with *length 0, unlike a missing key, which
// returns null.
const void* dictionary_get_data(const object_t& dictionary, const std::string& key, std::size_t* length)
{
    const Object* value = FindValue(dictionary, key, TYPE_DATA);
    if (value == nullptr)
    {
        if (length)
            *length = 0;
        return nullptr;
    }
    const std::string& bytes = static_cast<const DataObject*>(value)->Bytes();
    if (length)
        *length = bytes.size();
    return bytes.data();
}

// -1 when the key is missing, holds another type, or duplication fails.
int dictionary_dup_fd(const object_t& dictionary, const std::string& key)
{
    const Object* value = FindValue(dictionary, key, TYPE_FD);
    return value ? ::fcntl(static_cast<const FdObject*>(value)->Descriptor(), F_DUPFD_CLOEXEC, 0) : -1;
}

// An object that is not an error gives an empty string.
std::string error_description(const object_t& object)
{
    const auto* error = dynamic_cast<const ErrorObject*>(object.get());
    return error ? error->Description() : std::string();
}

// Drops only this reference; the object itself goes when its last reference does.
void release(object_t& object)
{
    object.reset();
}
} // namespace Velmora::Platform::xpc
