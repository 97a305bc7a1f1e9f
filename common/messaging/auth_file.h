// auth_file.h -- who may talk to the server: the authentication file (one dotted-quad host and
// one user name per line, "+" for any), re-read whenever it changes on disk, and both sides of
// the "AUTH>>" dialogue that follows the encryption negotiation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/messaging/port.h"

// One accepted line of the authentication file, in file order.
struct trpc_auth_entry {
  std::string host;  // dotted quad, "+" for any host, empty on a blank line
  std::string user;  // user name, "+" for any user, empty when the line had no second word
};

// Longest path the file may have, longest host or user field, and how much of a line is read
// (a longer line is still one line: its start is read, the rest passed over and logged).
constexpr size_t TRPC_AUTH_PATH_MAX = 260;
constexpr size_t TRPC_AUTH_FIELD_MAX = 126;
constexpr size_t TRPC_AUTH_PIECE_MAX = 510;
// Entries kept from one file; later lines are ignored with a warning, which only narrows
// who is admitted.
constexpr size_t TRPC_AUTH_ENTRIES_MAX = 100000;

// Reads the authentication file. A non-null path replaces the stored one (null re-reads the
// stored path). Returns 1 when a file was read, 0 when there is no file (empty path or no such
// file; every client is then admitted), -1 after logging a path that is too long, a file that
// exists but cannot be opened or read or is not a regular file (a FIFO is refused without
// blocking), or exhausted memory (entries read before stay).
int trpc_authentication_init(const char* path);

// Empties the list (every client is admitted until the next read finds entries).
void trpc_authentication_free();

// Checks a client: 1 admitted, 0 refused, -1 when the file exists but its status cannot be read
// or it changed and can no longer be read (both logged; the client must be refused). Re-reads the
// file first when its modification time changed; a deleted file empties the list.
int trpc_authentication_check(const char* host, const char* user);

// Server side of the dialogue: expects "AUTH>>" then the user name, checks the peer's address
// and that name, and answers ">>AUTH_SUCCESS" or ">>AUTH_FAIL". Returns 1 when the client was
// admitted and told so, else 0 (no answer at all for a dialogue that went wrong before the check).
// host receives the peer address as a dotted quad and user the reported user name.
int trpc_authentication_receive(trpc_port* port, char* host, size_t host_size, char* user,
                                size_t user_size);

// Client side of the dialogue, sending the name of the user the process runs as (empty when it
// cannot be had). Returns 1 when the server answered ">>AUTH_SUCCESS", else 0 (logged).
int trpc_authentication_send(trpc_port* port);

// Parses the text of an authentication file into entries (appended to out in file order),
// logging the line-numbered warnings for fields that are too long. Returns false when memory ran
// out; entries parsed before that stay in out. Never reads outside text.
bool trpc_authentication_parse(std::string_view text, std::vector<trpc_auth_entry>& out);
