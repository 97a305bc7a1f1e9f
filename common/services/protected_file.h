// protected_file.h -- creation of files and directories with a protected access mode:
// full control for the owner, and for everyone else read access or nothing.
#pragma once

enum class trpc_object_type { file, directory };

// Creates the file (new, for writing, truncated) or directory with mode 0644/0755 when
// everyone_read, else 0600/0700; an existing object gets that mode and the process user
// as owner. purpose names the caller in the failure log line. Returns 1, or 0 on failure.
int trpc_protected_create(const char* path, trpc_object_type type, bool everyone_read,
                          const char* purpose);

// Applies the protected mode (and ownership) to an existing object: 1, or 0 on failure.
int trpc_protected_apply(const char* path, trpc_object_type type, bool everyone_read,
                         const char* purpose);

// Opens the file for appending, creating it when missing, and gives it the protected mode
// and the process user as owner (a failure to do so is logged; the file stays usable).
// Returns the descriptor (close-on-exec) for the caller to close, or -1 when it cannot be
// opened (logged, except for a null or empty path).
int trpc_protected_open_append(const char* path, bool everyone_read, const char* purpose);
