// file_util.cc -- file and directory operations of the storage code, capture time helpers,
// and the time-range listing of capture files over the directory walk.
#include "common/storage/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "common/services/rotating_log.h"
#include "common/services/text.h"
#include "common/storage/dir_walk.h"

// ---- Paths ----

std::string trpc_file_normalize_path(const char* path) {
  if (path == nullptr) return std::string();
  // Scanning stops at TRPC_FILE_PATH_SIZE characters, so a length of 260 means no terminator was
  // met there. A path of 260 or more characters is refused rather than cut down to a shorter name.
  const size_t length = trpc_strnlen(path, TRPC_FILE_PATH_SIZE);
  if (length >= TRPC_FILE_PATH_SIZE) return std::string();
  std::string copy(path, length);
  for (char& c : copy)
    if (c == '\\') c = '/';
  return copy;
}

std::string trpc_file_directory_part(const char* path) {
  if (path == nullptr) return std::string();
  const std::string_view text(path);
  // Only '/' counts as a separator: "logs/a.txt" gives "logs/", while "logs\\a.txt" gives ""
  // unless it was normalised first.
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(text.substr(0, slash + 1));
}

// ---- Tests ----

bool trpc_file_exists(const char* path) {
  struct stat st {};
  return path != nullptr && path[0] != '\0' && stat(path, &st) == 0;
}

bool trpc_file_is_directory(const char* path) {
  struct stat st {};
  return path != nullptr && path[0] != '\0' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t trpc_file_size(const char* path) {
  struct stat st {};
  if (path == nullptr || path[0] == '\0' || stat(path, &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// ---- Changes ----

int trpc_file_create_directory(const char* path) {
  const std::string normalized = trpc_file_normalize_path(path);
  if (normalized.empty()) {
    const char* shown = path ? path : "";
    trpc_log_verbose("Unable to create directory; invalid filename. File '%.30s%s", shown,
                     trpc_strnlen(shown, 31) > 30 ? "..." : "");
    return 0;
  }
  // An existing directory makes mkdir fail, and the directory test turns that case into success.
  // An existing non-directory at the path still fails and is logged.
  if (mkdir(normalized.c_str(), 0755) == 0 || trpc_file_is_directory(normalized.c_str())) return 1;
  const int error = errno;
  trpc_log_verbose("Unable to create directory [%s], errorno : %d, error string: %s",
                   normalized.c_str(), error, strerror(error));
  return 0;
}

int trpc_file_delete(const char* path) {
  const bool named = path != nullptr && path[0] != '\0';
  // A missing file (ENOENT) counts as deleted, so deleting the same path twice returns 1 both
  // times.
  if (named && (unlink(path) == 0 || errno == ENOENT)) return 1;
  // With a null or empty path unlink was never called, so EINVAL is reported instead of whatever
  // errno held.
  const int error = named ? errno : EINVAL;
  trpc_log_verbose("Unable to delete file [%s], errorno : %d, error string: %s", named ? path : "",
                   error, strerror(error));
  return 0;
}

int trpc_file_replace_empty(const char* path, bool everyone_read, const char* purpose) {
  if (path == nullptr || path[0] == '\0')
    return trpc_protected_create(path, trpc_object_type::file, everyone_read, purpose);
  // Only a real removal failure stops here. ENOENT falls through, so the creation step always
  // starts from an absent file.
  if (unlink(path) != 0 && errno != ENOENT) {
    const int error = errno;
    trpc_log_verbose("%s: Unable to delete existing file (%s) error %d %s", purpose ? purpose : "",
                     path, error, strerror(error));
    return 0;
  }
  return trpc_protected_create(path, trpc_object_type::file, everyone_read, purpose);
}

int trpc_file_ensure(const char* path, trpc_object_type type, bool everyone_read,
                     const char* purpose) {
  if (trpc_file_exists(path)) return trpc_protected_apply(path, type, everyone_read, purpose);
  return trpc_protected_create(path, type, everyone_read, purpose);
}

namespace {

// Deepest nesting entered by tree removal. A subdirectory met at depth 64 or more is left in
// place, which bounds the recursion and the number of open descriptors.
constexpr int kRemoveTreeMaxDepth = 64;

struct dir_closer {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Names in the directory open at fd (except "." and ".."); false on a read error.
bool list_names(int fd, std::vector<std::string>* names) {
  // fdopendir hands the descriptor to the DIR, and closedir closes it. A duplicate is given away
  // instead, so the caller's fd stays open for the fstatat and unlinkat calls that follow.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  std::unique_ptr<DIR, dir_closer> dir(fdopendir(copy));
  if (!dir) {
    close(copy);
    return false;
  }
  for (;;) {
    // readdir returns null both at the end and on error, and resetting errno first tells the two
    // apart.
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) return errno == 0;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names->emplace_back(entry->d_name);
  }
}

// Empties the directory open at fd as trpc_file_remove_tree says; path is for log lines.
// Returns true when nothing is left in it.
bool empty_directory(int fd, const std::string& path, bool delete_files, int depth) {
  std::vector<std::string> names;
  // All names are read before anything is removed, so unlinking entries does not disturb the
  // directory stream.
  if (!list_names(fd, &names)) return false;
  bool kept = false;
  for (const std::string& name : names) {
    const std::string full = path + "/" + name;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW examines a link itself, so a link to a directory is handled as a file.
    // An entry that has gone since the listing counts as removed.
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) kept = true;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the entry has become a link since fstatat. The entry is
      // then kept rather than descended through.
      const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || depth >= kRemoveTreeMaxDepth) {
        if (sub >= 0) close(sub);
        kept = true;
        continue;
      }
      const bool emptied = empty_directory(sub, full, delete_files, depth + 1);
      close(sub);
      // A subdirectory is removed only once it was emptied completely. Otherwise kept is set, so a
      // file at any depth keeps every ancestor up to path.
      if (!emptied || unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) kept = true;
    } else if (delete_files) {
      if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        const int error = errno;
        trpc_log_verbose("Unable to delete file [%s], errorno : %d, error string: %s", full.c_str(),
                         error, strerror(error));
        kept = true;
      }
    } else {
      kept = true;
    }
  }
  return !kept;
}

}  // namespace

int trpc_file_remove_tree(const char* path, bool delete_files) {
  if (path == nullptr || path[0] == '\0') return 0;
  struct stat st {};
  // lstat does not follow a link at path. A path that is already gone counts as removed.
  if (lstat(path, &st) != 0) return errno == ENOENT ? 1 : 0;
  if (!S_ISDIR(st.st_mode)) return 0;
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  const bool emptied = empty_directory(fd, path, delete_files, 0);
  close(fd);
  if (!emptied) return 0;
  return rmdir(path) == 0 ? 1 : 0;
}

// ---- Listing ----

int trpc_file_list_time_range(const char* directory, const char* extension,
                              trpc_time_pair range_start, trpc_time_pair range_end,
                              File_Info_List* out) {
  if (out == nullptr) return -1;
  // Clearing first means each later -1 leaves *out empty, because the local list frees its cells
  // on return.
  out->clear();
  if (extension == nullptr || extension[0] == '\0') return -1;
  Trpc_Iterate_Dir_Ctx walk;
  if (Trpc_Iterate_Dir_Init(directory, &walk) != 0) return -1;
  // Names with an open extension carry no end time, so their parsed end stays zero and the
  // start-of-range test below is skipped for them.
  const bool open_files = trpc_file_cell_open_extension(extension);
  const bool start_bound = !trpc_time_is_zero(range_start);
  const bool end_bound = !trpc_time_is_zero(range_end);
  File_Info_List list;
  int rc;
  while ((rc = Trpc_Iterate_Dir_Next(&walk)) == 0) {
    if (!walk.is_file || std::strcmp(walk.extension(), extension) != 0) continue;
    File_Info_Cell cell;
    if (!trpc_file_cell_parse_name(walk.name(), extension, &cell)) continue;
    // Example with range [100 s, 200 s]: a file 210@250 fails this test, a file 50@90 fails the
    // next one, and 150@250 is kept. A zero bound switches its test off.
    if (end_bound && cell.start > range_end) continue;
    if (!open_files && start_bound && cell.end < range_start) continue;
    cell.size = walk.size;
    if (list.append(cell) == nullptr) return -1;
  }
  // Any result other than the end marker means the walk stopped early, and a partial list is not
  // returned.
  if (rc != TRPC_ITERATE_DIR_END) return -1;
  if (list.count() > 1 && !list.sort()) return -1;
  *out = std::move(list);
  return 1;
}
