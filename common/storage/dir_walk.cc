// dir_walk.cc -- the one-level directory walk: readdir over a directory opened once, with
// each entry examined relative to that directory so a renamed parent cannot redirect it.
#include "common/storage/dir_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/services/rotating_log.h"
#include "common/services/text.h"

// Starts by dropping any earlier walk on the context and marking it as failed, so each early
// return below leaves a context on which Next returns 1.
int Trpc_Iterate_Dir_Init(const char* directory, Trpc_Iterate_Dir_Ctx* ctx) {
  if (ctx == nullptr) return 1;
  Trpc_Iterate_Dir_Close(ctx);
  ctx->status = TRPC_ITERATE_DIR_ERROR;
  ctx->path[0] = '\0';
  ctx->name_pos = ctx->name_room = ctx->ext_pos = 0;
  if (directory == nullptr || directory[0] == '\0') {
    trpc_log_verbose("Trpc_Iterate_Dir_Init: Missing pathname.");
    return 1;
  }
  // The length is bounded at one past the limit, so an overlong argument is never scanned beyond
  // 258 characters.
  size_t length = trpc_strnlen(directory, TRPC_ITERATE_DIR_PATH_MAX + 1);
  if (length > TRPC_ITERATE_DIR_PATH_MAX) {
    trpc_log_verbose("Trpc_Iterate_Dir_Init: Pathname is more than %d characters.",
                     static_cast<int>(TRPC_ITERATE_DIR_PATH_MAX));
    return 1;
  }
  while (length > 0 && directory[length - 1] == '/') length--;
  std::memcpy(ctx->path, directory, length);
  ctx->path[length] = '/';
  ctx->path[length + 1] = '\0';
  ctx->name_pos = length + 1;
  ctx->name_room = TRPC_ITERATE_DIR_PATH_SIZE - 1 - ctx->name_pos;
  ctx->ext_pos = ctx->name_pos;

  // The path with its trailing '/' is opened; O_DIRECTORY makes a non-directory fail here, and
  // fdopendir takes over the descriptor, so it is closed by hand only when fdopendir fails.
  const int fd = open(ctx->path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return 1;
  }
  ctx->handle.reset(dir);
  ctx->status = TRPC_ITERATE_DIR_RUNNING;
  return 0;
}

int Trpc_Iterate_Dir_Next(Trpc_Iterate_Dir_Ctx* ctx) {
  if (ctx == nullptr) return 1;
  if (ctx->status != TRPC_ITERATE_DIR_RUNNING || !ctx->handle) {
    return ctx->status == TRPC_ITERATE_DIR_END ? TRPC_ITERATE_DIR_END : TRPC_ITERATE_DIR_ERROR;
  }
  for (;;) {
    // readdir returns null both at the end and on an error; errno is cleared first so the two can
    // be told apart.
    errno = 0;
    const dirent* entry = readdir(ctx->handle.get());
    if (entry == nullptr) {
      ctx->status = errno == 0 ? TRPC_ITERATE_DIR_END : TRPC_ITERATE_DIR_ERROR;
      // At the end the path is cut back to the directory and '/', with an empty extension.
      ctx->path[ctx->name_pos] = '\0';
      ctx->ext_pos = ctx->name_pos;
      return ctx->status;
    }
    const char* name = entry->d_name;
    if (name[0] == '.') continue;  // ".", ".." and hidden entries
    const size_t length = std::strlen(name);
    if (length > ctx->name_room) {
      trpc_log_verbose(
          "Trpc_Iterate_Dir_Next: Skipping file '%.32s%s', name is too long (max %d chars)", name,
          length > 32 ? "..." : "", static_cast<int>(ctx->name_room));
      continue;
    }
    struct stat st {};
    // Flags 0 follow symbolic links; an entry that vanished or a link that points nowhere fails
    // here and is skipped.
    if (fstatat(dirfd(ctx->handle.get()), name, &st, 0) != 0) continue;

    std::memcpy(ctx->path + ctx->name_pos, name, length + 1);
    // Names reaching here never start with '.', so a found '.' lies inside the name; ext_pos
    // points just past the last one, or at the terminator when there is none.
    const char* dot = std::strrchr(name, '.');
    ctx->ext_pos =
        dot ? ctx->name_pos + static_cast<size_t>(dot - name) + 1 : ctx->name_pos + length;
    ctx->mtime = static_cast<int64_t>(st.st_mtime);
    ctx->is_directory = S_ISDIR(st.st_mode);
    ctx->is_file = S_ISREG(st.st_mode);
    // A negative size is stored as 0.
    ctx->full_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    ctx->size = static_cast<uint32_t>(ctx->full_size);
    return 0;
  }
}

void Trpc_Iterate_Dir_Close(Trpc_Iterate_Dir_Ctx* ctx) {
  if (ctx == nullptr) return;
  ctx->handle.reset();
  // Only a running walk becomes ended; an error status stays as it is.
  if (ctx->status == TRPC_ITERATE_DIR_RUNNING) ctx->status = TRPC_ITERATE_DIR_END;
}
