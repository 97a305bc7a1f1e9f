// sys_error.h -- readable texts for system and socket error codes.
#pragma once

// Text for a socket error code (an errno value): the fixed table of the socket layer, or
// "Unknown error (%d)". The result lives in a per-thread buffer until the next call.
const char* trpc_socket_error_text(int code);
// Same for the calling thread's current errno.
const char* trpc_socket_error_text_last();

// Text for a system error code (an errno value): the short table ("File not found", ...)
// or "Error %d %s" with the system's message (at most 70 characters). Per-thread buffer.
const char* trpc_system_error_text(int code);
// The same, with ":path" appended for a path-not-found error.
const char* trpc_system_error_text_path(int code, const char* path);
