#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Message transport between the updater and its privileged helper tool.
//
// A service is reached by its mach service name; the name maps to a Unix domain
// stream socket under the platform's sockets folder (PlatformPaths.h). Each message is
// a dictionary of string, data and descriptor values. On the wire a frame is a 4-byte
// big-endian length N, one kind byte (message, message expecting a reply, reply) and N
// bytes of binary property list. A frame longer than kMaxFrameSize, one whose entries
// decode to far more than that (values shared between entries count once per entry),
// or one that is not a dictionary of strings, data and descriptors, closes the
// connection.
//
// A descriptor value travels as an open file beside its frame (SCM_RIGHTS on the
// socket); the frame names it by its place among the frame's descriptors. At most
// kMaxFrameDescriptors go with one frame: a message with more is not sent. A frame that
// names a descriptor that did not come with it, or more descriptors arriving than one
// frame may carry, closes the connection; descriptors that came with a frame but that
// no entry names are closed.
//
// Every handler runs on a thread owned by the connection, never on the caller's
// thread; the handlers of one connection run one at a time, in order. An exception
// on that thread (a handler that throws, an allocation that fails) closes that
// connection only.
namespace Velmora::Platform::xpc
{
enum class type_t
{
    TYPE_DICTIONARY,
    TYPE_STRING,
    TYPE_DATA,
    TYPE_ERROR,
    TYPE_CONNECTION,
    TYPE_FD,
};
constexpr type_t TYPE_DICTIONARY = type_t::TYPE_DICTIONARY;
constexpr type_t TYPE_STRING = type_t::TYPE_STRING;
constexpr type_t TYPE_DATA = type_t::TYPE_DATA;
constexpr type_t TYPE_ERROR = type_t::TYPE_ERROR;
constexpr type_t TYPE_CONNECTION = type_t::TYPE_CONNECTION;
constexpr type_t TYPE_FD = type_t::TYPE_FD;

// Largest property list a frame may carry.
constexpr std::uint32_t kMaxFrameSize = 1024 * 1024;
// Most descriptors one frame may carry.
constexpr std::size_t kMaxFrameDescriptors = 4;

class Object;
class Connection;
using object_t = std::shared_ptr<Object>;
using connection_t = std::shared_ptr<Connection>;
using handler_t = std::function<void(object_t)>;

// Flags of connection_create_mach_service.
// PRIVILEGED: the client accepts the service only when the process at the other end
// runs as root; otherwise the connection is invalid.
constexpr std::uint64_t CONNECTION_MACH_SERVICE_LISTENER = 1u << 0;
constexpr std::uint64_t CONNECTION_MACH_SERVICE_PRIVILEGED = 1u << 1;

// The error objects; compare an event with them by identity (event == ERROR_...).
// CONNECTION_INVALID: no server at the socket, the server is not root on a privileged
//   connection, the connection was cancelled, or a peer went away (server side).
//   Final: a connection that reported it is of no further use.
// CONNECTION_INTERRUPTED: the server closed the connection after it was made; the next
//   message connects again.
// TERMINATION_IMMINENT: the process is about to end (connection_signal_termination_imminent).
extern const object_t ERROR_CONNECTION_INVALID;
extern const object_t ERROR_CONNECTION_INTERRUPTED;
extern const object_t ERROR_TERMINATION_IMMINENT;

type_t get_type(const object_t& object);

// Values and dictionaries.
object_t string_create(const std::string& text);
object_t data_create(const void* bytes, std::size_t length);
// A descriptor value holding its own duplicate of descriptor (the caller keeps and
// closes its own); null when descriptor cannot be duplicated.
object_t fd_create(int descriptor);
// A new close-on-exec descriptor of the open file a descriptor value holds, or -1 when
// object is no descriptor value. The caller closes it.
int fd_dup(const object_t& object);
// A dictionary of keys[i] -> values[i]; entries whose value is not a string, data or
// descriptor are left out, and so are keys without a value.
object_t dictionary_create(const std::vector<std::string>& keys, const std::vector<object_t>& values);
// The reply to a request received with connection_send_message_with_reply; null when
// the request expects no reply. Send it with connection_send_message on the peer.
object_t dictionary_create_reply(const object_t& request);
void dictionary_set_string(const object_t& dictionary, const std::string& key, const std::string& text);
void dictionary_set_data(const object_t& dictionary, const std::string& key, const void* bytes, std::size_t length);
// Stores value under key when it is a string, data or descriptor value.
void dictionary_set_value(const object_t& dictionary, const std::string& key, const object_t& value);
// Stores a duplicate of descriptor under key; nothing is stored when it cannot be
// duplicated.
void dictionary_set_fd(const object_t& dictionary, const std::string& key, int descriptor);
// The text stored under key, or null when there is no string there. Valid while the
// dictionary lives.
const char* dictionary_get_string(const object_t& dictionary, const std::string& key);
// The bytes stored under key and their count in *length, or null (and 0) when there is
// no data there. Valid while the dictionary lives.
const void* dictionary_get_data(const object_t& dictionary, const std::string& key, std::size_t* length);
// A new close-on-exec descriptor of the open file stored under key, or -1 when there
// is no descriptor there. The caller closes it.
int dictionary_dup_fd(const object_t& dictionary, const std::string& key);
// A description of an error object ("Connection invalid" ...), empty for other objects.
std::string error_description(const object_t& object);

// Drops the caller's reference. A connection whose last reference goes is cancelled.
void release(object_t& object);
void release(connection_t& connection);

// Connections.
// A client connection (flags 0 or PRIVILEGED) connects when its first message is sent.
// A listener (flag LISTENER) binds the service's socket at resume; its event handler
// receives each new peer as a connection object (as_connection), which the handler
// must give an event handler and resume. Peer connections deliver the messages they
// receive, then CONNECTION_INVALID when the client goes.
connection_t connection_create_mach_service(const std::string& name, std::uint64_t flags);
connection_t as_connection(const object_t& object);
void connection_set_event_handler(const connection_t& connection, handler_t handler);
void connection_resume(const connection_t& connection);
void connection_send_message(const connection_t& connection, const object_t& message);
// replyHandler gets the reply dictionary, or CONNECTION_INVALID / CONNECTION_INTERRUPTED
// when none can come (a message that is not a dictionary, or too large for a frame,
// gets CONNECTION_INVALID and is not sent). Exactly one call per message.
void connection_send_message_with_reply(const connection_t& connection, const object_t& message,
                                        handler_t replyHandler);
// Closes the connection: pending reply handlers get CONNECTION_INVALID, then the event
// handler gets CONNECTION_INVALID, then no handler of the connection runs again.
void connection_cancel(const connection_t& connection);
// The connection's event handler gets TERMINATION_IMMINENT.
void connection_signal_termination_imminent(const connection_t& connection);
// Credentials of the process at the other end, taken when the connection was made
// (-1 when not connected).
pid_t connection_get_pid(const connection_t& connection);
uid_t connection_get_euid(const connection_t& connection);
} // namespace Velmora::Platform::xpc
