// sys_error.cc -- error texts for socket and system error codes.
#include "common/services/sys_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// One row of a lookup table that pairs an errno value with fixed text. Both lookups scan their
// table from the top and return the text of the first row whose code matches.
struct Code_Text {
  int code;
  const char* text;
};

// The socket layer's fixed table, keyed by the errno counterparts of its codes.
constexpr Code_Text kSocketTexts[] = {
    {EFAULT, "The name or the namelen parameter is not a valid part of the user address space."},
    {EINVAL, "The socket is already bound to an address."},
    {EMFILE, "WSAEMFILE"},
    {EINPROGRESS,
     "A blocking Windows Sockets 1.1 call is in progress, or the service provider is still "
     "processing a callback function."},
    {ENOTSOCK, "WSAENOTSOCK"},
    {EOPNOTSUPP, "WSAEOPNOTSUPP"},
    {EADDRINUSE, "A process on the machine is already bound to the same fully-qualified address."},
    {EADDRNOTAVAIL, "The specified address is not a valid address for this machine."},
    {ENETDOWN, "The network subsystem has failed."},
    {ENOBUFS, "Not enough buffers available, too many connections."},
    {EISCONN, "WSAEISCONN"},
};

// EACCES and EPERM share one text. Codes not listed here fall through to the strerror-based "Error
// %d %s" form.
constexpr Code_Text kSystemTexts[] = {
    {ENOENT, "File not found"},       {ENOTDIR, "Path not found"},
    {EMFILE, "Too many open files"},  {EACCES, "Access denied"},
    {EPERM, "Access denied"},         {ENOMEM, "Not enough memory"},
    {EINVAL, "Invalid parameter"},
};

// Unlisted codes get their text in these per-thread buffers. A second call on the same thread
// overwrites the text returned by the first, while other threads keep their own copies. Texts from
// the tables are string literals and stay valid.
thread_local char socket_text[512];
thread_local char system_text[128];
thread_local char system_path_text[128];

}  // namespace

// Scans the socket table in order. A code not in the table is formatted instead, so for example
// 9999 gives "Unknown error (9999)".
const char* trpc_socket_error_text(int code) {
  for (const auto& entry : kSocketTexts)
    if (entry.code == code) return entry.text;
  std::snprintf(socket_text, sizeof socket_text, "Unknown error (%d)", code);
  return socket_text;
}

const char* trpc_socket_error_text_last() { return trpc_socket_error_text(errno); }

const char* trpc_system_error_text(int code) {
  for (const auto& entry : kSystemTexts)
    if (entry.code == code) return entry.text;
  // The 71-byte buffer keeps at most 70 characters of the system message. "Error ", an int of up
  // to 11 characters, a space and 70 characters fit the 128-byte result with its terminator.
  char message[71];
  std::snprintf(message, sizeof message, "%s", strerror(code));
  size_t n = std::strlen(message);
  // A message ending in a carriage return loses that last character before it is embedded.
  if (n > 0 && message[n - 1] == '\r') message[n - 1] = '\0';
  std::snprintf(system_text, sizeof system_text, "Error %d %s", code, message);
  return system_text;
}

const char* trpc_system_error_text_path(int code, const char* path) {
  const char* text = trpc_system_error_text(code);
  // Only a path-not-found code gets the path appended. Because ENOTDIR is in the short table, the
  // result reads "Path not found:<path>", and a null path leaves the part after the colon empty.
  if (code != ENOTDIR) return text;
  std::snprintf(system_path_text, sizeof system_path_text, "%s:%s", text, path ? path : "");
  return system_path_text;
}
