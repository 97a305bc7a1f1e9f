// protected_file.cc -- creation of files and directories with the protected access mode:
// the owner has full control and everyone else read access or nothing. The mode is set
// explicitly after creation so the process umask can neither weaken nor alter it.
#include "common/services/protected_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/services/rotating_log.h"
#include "common/services/sys_error.h"

namespace {

mode_t protected_mode(trpc_object_type type, bool everyone_read) {
  if (type == trpc_object_type::directory) return everyone_read ? 0755 : 0700;
  return everyone_read ? 0644 : 0600;
}

void log_create_failure(const char* purpose, const char* reason, int error, const char* path) {
  trpc_log_verbose("%s: %s. %s (file %s)", purpose ? purpose : "", reason,
                   trpc_system_error_text(error), path ? path : "");
}

void log_apply_failure(const char* purpose, int error, const char* path) {
  trpc_log_verbose("%s: %s. %s (%s %s)", purpose ? purpose : "",
                   "Unable to set security information", trpc_system_error_text(error), "file",
                   path ? path : "");
}

// Gives the open object the mode and the process user as owner. Returns 0 or an errno value.
int apply_to_descriptor(int fd, mode_t mode) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno;
  if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) return errno;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (st.st_uid != uid || st.st_gid != gid) {
    if (fchown(fd, uid, gid) != 0) {
      const int error = errno;
      // The owner may lack the right to change the group; owning it is what counts.
      if (!(error == EPERM && st.st_uid == uid)) return error;
    }
  }
  return 0;
}

// Applies the mode and ownership to the object at path (following a final symbolic link,
// as opening would). Returns 0 or an errno value.
int apply_to_path(const char* path, mode_t mode) {
  struct stat st {};
  if (stat(path, &st) != 0) return errno;
  if ((st.st_mode & 07777) != mode && chmod(path, mode) != 0) return errno;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (st.st_uid != uid || st.st_gid != gid) {
    if (chown(path, uid, gid) != 0) {
      const int error = errno;
      if (!(error == EPERM && st.st_uid == uid)) return error;
    }
  }
  return 0;
}

// Opens path with O_CREAT and the given flags. An existing file of ours that the caller
// may not open (its mode denies it) first gets the protected mode, as applying it to an
// existing object would. Returns the descriptor or -1 with errno set.
int open_for_writing(const char* path, int flags, mode_t mode) {
  int fd = open(path, flags | O_CREAT | O_WRONLY | O_CLOEXEC | O_NOCTTY, mode);
  if (fd >= 0 || errno != EACCES) return fd;
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      chmod(path, mode) != 0) {
    errno = EACCES;
    return -1;
  }
  return open(path, flags | O_CREAT | O_WRONLY | O_CLOEXEC | O_NOCTTY, mode);
}

}  // namespace

int trpc_protected_create(const char* path, trpc_object_type type, bool everyone_read,
                          const char* purpose) {
  if (path == nullptr || path[0] == '\0') {
    log_create_failure(purpose, "Unable to get directory name", EINVAL, path);
    return 0;
  }
  const mode_t mode = protected_mode(type, everyone_read);
  if (type == trpc_object_type::directory) {
    if (mkdir(path, mode) != 0) {
      const int error = errno;
      struct stat st {};
      if (error != EEXIST || stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        log_create_failure(purpose, "Unable to create directory", error, path);
        return 0;
      }
    }
    const int error = apply_to_path(path, mode);
    if (error != 0) {
      log_apply_failure(purpose, error, path);
      return 0;
    }
    return 1;
  }
  const int fd = open_for_writing(path, O_TRUNC, mode);
  if (fd < 0) {
    log_create_failure(purpose, "Unable to create file", errno, path);
    return 0;
  }
  const int error = apply_to_descriptor(fd, mode);
  close(fd);
  if (error != 0) {
    log_apply_failure(purpose, error, path);
    return 0;
  }
  return 1;
}

int trpc_protected_apply(const char* path, trpc_object_type type, bool everyone_read,
                         const char* purpose) {
  if (path == nullptr || path[0] == '\0') {
    log_apply_failure(purpose, ENOENT, path);
    return 0;
  }
  const int error = apply_to_path(path, protected_mode(type, everyone_read));
  if (error != 0) {
    log_apply_failure(purpose, error, path);
    return 0;
  }
  return 1;
}

int trpc_protected_open_append(const char* path, bool everyone_read, const char* purpose) {
  if (path == nullptr || path[0] == '\0') return -1;
  const mode_t mode = protected_mode(trpc_object_type::file, everyone_read);
  const int fd = open_for_writing(path, O_APPEND, mode);
  if (fd < 0) {
    log_create_failure(purpose, "Unable to create file", errno, path);
    return -1;
  }
  const int error = apply_to_descriptor(fd, mode);
  if (error != 0) log_apply_failure(purpose, error, path);
  return fd;
}
