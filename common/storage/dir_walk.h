// dir_walk.h -- one-level directory walk used by the storage code: entry by entry, with the
// entry's full path, extension, modification time, kind and size. Hidden entries (names
// starting with '.') are skipped.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// Path buffer of the walk: directory, '/', entry name, terminator.
constexpr size_t TRPC_ITERATE_DIR_PATH_SIZE = 260;
// Longest directory path Init accepts.
constexpr size_t TRPC_ITERATE_DIR_PATH_MAX = 257;

enum : int {
  TRPC_ITERATE_DIR_RUNNING = 0,
  TRPC_ITERATE_DIR_ERROR = 1,
  TRPC_ITERATE_DIR_END = 2,
};

struct Trpc_Iterate_Dir_Ctx {
  struct dir_closer {
    void operator()(DIR* dir) const { closedir(dir); }
  };

  int status = TRPC_ITERATE_DIR_ERROR;
  char path[TRPC_ITERATE_DIR_PATH_SIZE] = {};  // directory + '/' + current entry's name
  size_t name_pos = 0;                         // where the name starts in path
  size_t name_room = 0;                        // characters available for the name
  size_t ext_pos = 0;  // where the extension starts (at the terminator when none)
  int64_t mtime = 0;   // modification time, seconds since 1970
  bool is_directory = false;
  bool is_file = false;  // a regular file
  uint32_t size = 0;     // low 32 bits of the size
  uint64_t full_size = 0;
  std::unique_ptr<DIR, dir_closer> handle;

  const char* name() const { return path + name_pos; }
  const char* extension() const { return path + ext_pos; }
};

// Starts a walk of directory. Returns 0, or 1 when the path is missing or empty (logged
// "Trpc_Iterate_Dir_Init: Missing pathname."), longer than 257 characters (logged
// "Trpc_Iterate_Dir_Init: Pathname is more than 257 characters."), or not an openable
// directory (not logged). Trailing '/' are reduced to one.
int Trpc_Iterate_Dir_Init(const char* directory, Trpc_Iterate_Dir_Ctx* ctx);

// Moves to the next entry: 0 with the entry filled in, 2 at the end, 1 on a read error or
// a walk that is not running. Skips ".", "..", hidden entries, entries that vanish while
// the walk runs, and names too long for the path buffer (logged). Symbolic links are
// reported as what they point to.
int Trpc_Iterate_Dir_Next(Trpc_Iterate_Dir_Ctx* ctx);

// Releases the directory handle (also done by the context's destructor).
void Trpc_Iterate_Dir_Close(Trpc_Iterate_Dir_Ctx* ctx);
