// file_util_test.cc -- the storage tools on real directories: the directory walk (hidden
// entries, path and name bounds, sizes past 32 bits), File_Info_Cell lists, their sort and
// names, file and tree operations, capture time helpers and the time-range listing.
#include "common/storage/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/storage/dir_walk.h"
#include "common/storage/file_cells.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::file_exists;
using txtest::Log_Capture;
using txtest::read_file;
using txtest::Temp_Dir;
using txtest::write_file;

// One walked entry reduced to the fields under check; the defaulted == lets two whole
// name-to-Entry maps compare in one EXPECT_EQ, so an extra, missing or differing entry fails with
// both maps printed.
struct Entry {
  std::string extension;
  bool is_directory;
  bool is_file;
  uint32_t size;
  bool operator==(const Entry&) const = default;
};

// Walks directory and returns every entry by name.
std::map<std::string, Entry> walk(const std::string& directory) {
  // Keyed by name, so the map also comes out in name order.
  std::map<std::string, Entry> entries;
  // Strips every trailing '/' and then adds one back, so "dir///" and "dir" both give "dir/", the
  // form the walk's full path must start with.
  std::string prefix = directory;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  Trpc_Iterate_Dir_Ctx ctx;
  // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning void;
  // a failed Init still falls through to the loop.
  EXPECT_EQ(Trpc_Iterate_Dir_Init(directory.c_str(), &ctx), 0);
  int rc;
  // Next returns 0 for each entry found; any other value ends the loop and is checked against the
  // end code below.
  while ((rc = Trpc_Iterate_Dir_Next(&ctx)) == 0) {
    EXPECT_EQ(std::string(ctx.path), prefix + ctx.name());
    entries[ctx.name()] = {ctx.extension(), ctx.is_directory, ctx.is_file, ctx.size};
  }
  EXPECT_EQ(rc, TRPC_ITERATE_DIR_END);
  // Calling Next again after the end must report the end again, neither an error nor a restart.
  EXPECT_EQ(Trpc_Iterate_Dir_Next(&ctx), TRPC_ITERATE_DIR_END);  // stays at the end
  return entries;
}

// A directory path of exactly length characters under base (made of nested directories).
std::string directory_of_length(const std::string& base, size_t length) {
  // Each pass adds '/' plus up to 100 'd's and creates that directory. Example with a 20-character
  // base and length 257: room 236 adds 100 (121), room 135 adds 100 (222), room 34 adds 34 (257).
  std::string path = base;
  while (path.size() < length) {
    const size_t room = length - path.size() - 1;  // minus the '/'
    path += "/" + std::string(std::min<size_t>(room, 100), 'd');
    std::filesystem::create_directory(path);
  }
  return path;
}

// ---- Directory walk ----

TEST(DirWalk, ReturnsEntriesWithExtensionKindAndSizeSkippingHiddenOnes) {
  Temp_Dir dir;
  write_file(dir.file("a.rbuf"), "12345");
  // Names starting with '.' are skipped, even one that would parse as a cell name like the next.
  write_file(dir.file(".hidden"), "x");
  write_file(dir.file(".1.0@2.0.rbuf"), "x");
  write_file(dir.file("noext"), "");
  write_file(dir.file("x.tar.gz"), "ab");
  write_file(dir.file("trail."), "");
  std::filesystem::create_directory(dir.file("sub.d"));
  std::filesystem::create_directory(dir.file(".hidden_dir"));
  // A link to a regular file is reported as a file with the target's size (5); the dangling link
  // below is left out of the expected map entirely.
  std::filesystem::create_symlink(dir.file("a.rbuf"), dir.file("link.rbuf"));
  std::filesystem::create_symlink(dir.file("missing"), dir.file("dangling.rbuf"));

  // The extension is the text after the last dot: "x.tar.gz" gives "gz", while "trail." and
  // "noext" give an empty one.
  const std::map<std::string, Entry> expected = {
      {"a.rbuf", {"rbuf", false, true, 5}}, {"noext", {"", false, true, 0}},
      {"x.tar.gz", {"gz", false, true, 2}}, {"trail.", {"", false, true, 0}},
      {"sub.d", {"d", true, false, 0}},     {"link.rbuf", {"rbuf", false, true, 5}},
  };
  auto entries = walk(dir.path());
  for (auto& [name, e] : entries)
    if (e.is_directory) e.size = 0;  // a directory's own size is the file system's business
  EXPECT_EQ(entries, expected);
  // Trailing separators are reduced to one.
  EXPECT_EQ(walk(dir.path() + "///").size(), expected.size());
}

// A sparse file of 2^32 + 5 bytes shows that size keeps only the low 32 bits (5) while full_size
// keeps the whole value.
TEST(DirWalk, ReportsModificationTimeAndTheLow32BitsOfLargeSizes) {
  Temp_Dir dir;
  const std::string path = dir.file("big.rbuf");
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate extends the file without writing data, so the 4 GiB file costs almost no disk.
  ASSERT_EQ(ftruncate(fd, (int64_t{1} << 32) + 5), 0);  // sparse
  close(fd);
  // Access and modification times are both set to the same second; only mtime is read back.
  const timespec times[2] = {{1234567890, 0}, {1234567890, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  Trpc_Iterate_Dir_Ctx ctx;
  ASSERT_EQ(Trpc_Iterate_Dir_Init(dir.path().c_str(), &ctx), 0);
  // The directory holds this one file, so the first Next must return it.
  ASSERT_EQ(Trpc_Iterate_Dir_Next(&ctx), 0);
  EXPECT_EQ(ctx.size, 5u);
  EXPECT_EQ(ctx.full_size, (uint64_t{1} << 32) + 5);
  EXPECT_EQ(ctx.mtime, 1234567890);
  Trpc_Iterate_Dir_Close(&ctx);
  // Close clears the handle, after which Next reports the end rather than touching a closed
  // directory.
  EXPECT_FALSE(ctx.handle);
  EXPECT_EQ(Trpc_Iterate_Dir_Next(&ctx), TRPC_ITERATE_DIR_END);
}

TEST(DirWalk, InitRefusesMissingLongAndNonDirectoryPaths) {
  Log_Capture log;
  Temp_Dir dir;
  write_file(dir.file("file"), "x");
  Trpc_Iterate_Dir_Ctx ctx;
  // Init reports failure as 1; a null and an empty path both count as a missing pathname.
  EXPECT_EQ(Trpc_Iterate_Dir_Init(nullptr, &ctx), 1);
  EXPECT_EQ(Trpc_Iterate_Dir_Init("", &ctx), 1);
  EXPECT_TRUE(log.contains("Trpc_Iterate_Dir_Init: Missing pathname."));
  // "/" plus 257 characters is 258, one past the limit named in the log message.
  EXPECT_EQ(Trpc_Iterate_Dir_Init(("/" + std::string(257, 'p')).c_str(), &ctx), 1);
  EXPECT_TRUE(log.contains("Trpc_Iterate_Dir_Init: Pathname is more than 257 characters."));
  // Snapshot of the log so the next two failures can be shown to add nothing to it.
  const std::string before = log.text();
  EXPECT_EQ(Trpc_Iterate_Dir_Init(dir.file("missing").c_str(), &ctx), 1);
  EXPECT_EQ(Trpc_Iterate_Dir_Init(dir.file("file").c_str(), &ctx), 1);
  EXPECT_EQ(log.text(), before);  // no message for these
  // After a failed Init the context makes Next report an error, not the end of the walk.
  EXPECT_EQ(Trpc_Iterate_Dir_Next(&ctx), TRPC_ITERATE_DIR_ERROR);
  // A null context is refused by both Init and Next with 1.
  EXPECT_EQ(Trpc_Iterate_Dir_Init(dir.path().c_str(), nullptr), 1);
  EXPECT_EQ(Trpc_Iterate_Dir_Next(nullptr), 1);
}

TEST(DirWalk, NamesThatDoNotFitThePathBufferAreSkippedAndLogged) {
  Log_Capture log;
  Temp_Dir dir;
  // At 257 characters the directory is at the path limit, leaving room for one-character names
  // only.
  const std::string deep = directory_of_length(dir.path(), 257);
  ASSERT_EQ(deep.size(), 257u);
  write_file(deep + "/c", "");
  write_file(deep + "/ab", "");
  write_file(deep + "/" + std::string(40, 'n'), "");
  const auto entries = walk(deep);
  // "c" still fits and is listed; "ab" and the 40-character name are skipped.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->first, "c");
  EXPECT_TRUE(
      log.contains("Trpc_Iterate_Dir_Next: Skipping file 'ab', name is too long (max 1 chars)"));
  // A long skipped name is shortened to its first 32 characters plus "..." in the message.
  EXPECT_TRUE(log.contains("Skipping file '" + std::string(32, 'n') + "...', name is too long"));
}

// ---- Cells ----

File_Info_List cells_with_starts(const std::vector<trpc_time_pair>& starts) {
  // Builds cells whose data show where each came from: cell n gets end {start + 100, n}, size 1000
  // + n and locked n % 2. Example: the third start {4, 999999} gets end {104, 2}, size 1002,
  // locked 0.
  File_Info_List list;
  uint32_t n = 0;
  for (const trpc_time_pair& start : starts) {
    File_Info_Cell cell;
    cell.start = start;
    cell.end = {start.seconds + 100, n};
    cell.size = 1000 + n;
    cell.locked = n % 2;
    list.append(cell);
    n++;
  }
  return list;
}

// Collects starts by following next from the head, so it shows the list's link order.
std::vector<trpc_time_pair> starts_of(const File_Info_List& list) {
  std::vector<trpc_time_pair> starts;
  for (const File_Info_Cell* c = list.head(); c != nullptr; c = c->next) starts.push_back(c->start);
  return starts;
}

TEST(FileCells, SortOrdersByMicrosecondsAsNumbersAndMovesOnlyTheData) {
  File_Info_List list = cells_with_starts({{5, 2}, {5, 10}, {4, 999999}});
  std::vector<File_Info_Cell*> cells;
  for (File_Info_Cell* c = list.head(); c != nullptr; c = c->next) cells.push_back(c);
  File_Info_Cell* last = nullptr;
  // A count of 0 sorts the whole list; success is 1, and last receives the cell holding the final
  // sorted entry.
  ASSERT_EQ(trpc_file_sort_cells(list.head(), 0, &last), 1);
  // {5, 2} comes before {5, 10}: microseconds compare as numbers, where the text "10" would sort
  // before "2".
  EXPECT_EQ(starts_of(list), (std::vector<trpc_time_pair>{{4, 999999}, {5, 2}, {5, 10}}));
  // The third cell object ends up holding the largest start, so it is the one returned as last.
  EXPECT_EQ(last, cells[2]);
  // The cells themselves, their links and locked flags stay; end and size travel with start.
  std::vector<File_Info_Cell*> after;
  for (File_Info_Cell* c = list.head(); c != nullptr; c = c->next) after.push_back(c);
  // The same cell pointers in the same order: the sort swaps data between cells and leaves the
  // links alone.
  EXPECT_EQ(after, cells);
  // locked stays with the cell position: cells[0] keeps 0 and cells[1] keeps 1 though their starts
  // changed.
  EXPECT_EQ(cells[0]->locked, 0u);
  EXPECT_EQ(cells[1]->locked, 1u);
  // cells[0] now holds the data first built for the third cell: size 1002, end {104, 2}.
  EXPECT_EQ(cells[0]->size, 1002u);
  EXPECT_EQ(cells[0]->end, (trpc_time_pair{104, 2}));
  EXPECT_EQ(cells[1]->size, 1000u);
  EXPECT_EQ(cells[2]->size, 1001u);
}

TEST(FileCells, SortCountsBoundsAndKeepsEqualTimesInListOrder) {
  {
    File_Info_List list = cells_with_starts({{9, 0}, {3, 0}, {1, 0}});
    File_Info_Cell* last = nullptr;
    // With a count of 2 only the first two cells are ordered; {1, 0} stays third though it is the
    // smallest.
    EXPECT_EQ(trpc_file_sort_cells(list.head(), 2, &last), 1);  // only the first two
    EXPECT_EQ(starts_of(list), (std::vector<trpc_time_pair>{{3, 0}, {9, 0}, {1, 0}}));
    EXPECT_EQ(last, list.head()->next);
  }
  {
    File_Info_List list = cells_with_starts({{2, 0}, {1, 0}});
    File_Info_Cell* last = nullptr;
    // A count above the list length sorts every cell, and last is the tail.
    EXPECT_EQ(trpc_file_sort_cells(list.head(), 50, &last), 1);  // more than there are
    EXPECT_EQ(starts_of(list), (std::vector<trpc_time_pair>{{1, 0}, {2, 0}}));
    EXPECT_EQ(last, list.tail());
  }
  {
    // Three equal starts: sizes 1000, 1002, 1003 keep their list order after {1, 0} (size 1001)
    // moves to the front, so the sort is stable.
    File_Info_List list = cells_with_starts({{7, 7}, {1, 0}, {7, 7}, {7, 7}});
    ASSERT_TRUE(list.sort());
    std::vector<uint32_t> sizes;
    for (const File_Info_Cell* c = list.head(); c != nullptr; c = c->next) sizes.push_back(c->size);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{1001, 1000, 1002, 1003}));
  }
  {
    File_Info_List one = cells_with_starts({{5, 0}});
    File_Info_Cell* last = nullptr;
    // A single cell is already sorted and is its own last.
    EXPECT_EQ(trpc_file_sort_cells(one.head(), 0, &last), 1);
    EXPECT_EQ(last, one.head());
    // An empty list still succeeds and sets last to null.
    EXPECT_EQ(trpc_file_sort_cells(nullptr, 0, &last), 1);
    EXPECT_EQ(last, nullptr);
  }
  {
    // Seconds past 2^31 sort after earlier ones (unsigned, not signed).
    File_Info_List list = cells_with_starts({{0x80000001u, 0}, {0x7FFFFFFFu, 0}});
    ASSERT_TRUE(list.sort());
    EXPECT_EQ(list.head()->start.seconds, 0x7FFFFFFFu);
  }
}

TEST(FileCells, ListRemovalKeepsHeadTailAndCount) {
  // remove takes the predecessor first and the cell to drop second; null as the predecessor means
  // the cell is the head.
  File_Info_List list = cells_with_starts({{1, 0}, {2, 0}, {3, 0}, {4, 0}});
  File_Info_Cell* first = list.head();
  // Drops {2, 0} from the middle.
  list.remove(first, first->next);  // middle
  EXPECT_EQ(starts_of(list), (std::vector<trpc_time_pair>{{1, 0}, {3, 0}, {4, 0}}));
  // first->next is now {3, 0}, so this drops the tail {4, 0}, and the list's tail must move back
  // to {3, 0}.
  list.remove(first->next, list.tail());  // tail
  EXPECT_EQ(list.tail()->start.seconds, 3u);
  EXPECT_EQ(list.tail()->next, nullptr);
  list.remove(nullptr, list.head());  // head
  EXPECT_EQ(list.count(), 1u);
  EXPECT_EQ(list.head(), list.tail());
  // Removing the last cell must leave both head and tail null, or the next append would link from
  // a removed cell.
  list.remove(nullptr, list.head());
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.tail(), nullptr);
  // append() with no argument adds a zeroed cell and returns it.
  ASSERT_NE(list.append(), nullptr);  // appending after emptying works again
  EXPECT_EQ(list.head(), list.tail());
  EXPECT_EQ(list.head()->start, (trpc_time_pair{}));
}

TEST(FileCells, NamesParseOnlyInTheExactFormTheyAreWrittenIn) {
  // Each case gives a name, the extension it is parsed with, whether it parses, and the times
  // expected when it does.
  const struct {
    const char* name;
    const char* extension;
    bool parses;
    trpc_time_pair start, end;
  } cases[] = {
      {"100.5@160.250000.rbuf", "rbuf", true, {100, 5}, {160, 250000}},
      {"0.0@0.0.pre", "pre", true, {}, {}},
      {"4294967295.999999@4294967295.999999.slice",
       "slice",
       true,
       {4294967295u, 999999},
       {4294967295u, 999999}},
      {"100.5.rbuf_open", "rbuf_open", true, {100, 5}, {}},
      {"7.0.pre_open", "pre_open", true, {7, 0}, {}},
      {"100.5.rbuf", "rbuf", false, {}, {}},                  // two numbers for a closed name
      {"100.5@160.2.rbuf_open", "rbuf_open", false, {}, {}},  // four for an open one
      {"100.5@160.2.rbuf", "pre", false, {}, {}},
      {"100.5@160.2.rbufx", "rbuf", false, {}, {}},
      {"100.5@160.2.xrbuf", "rbuf", false, {}, {}},
      {"100.5@160.2rbuf", "rbuf", false, {}, {}},
      {"1.2@3.4.rbuf.rbuf", "rbuf", false, {}, {}},
      {"0100.5@160.2.rbuf", "rbuf", false, {}, {}},  // would rebuild as another name
      {"100.05@160.2.rbuf", "rbuf", false, {}, {}},
      {"+100.5@160.2.rbuf", "rbuf", false, {}, {}},
      {" 100.5@160.2.rbuf", "rbuf", false, {}, {}},
      {"-1.5@160.2.rbuf", "rbuf", false, {}, {}},
      {"4294967296.0@1.0.rbuf", "rbuf", false, {}, {}},
      {"1.1000000@2.0.rbuf", "rbuf", false, {}, {}},
      {"1.2@3.4@5.6.rbuf", "rbuf", false, {}, {}},
      {".rbuf", "rbuf", false, {}, {}},
      {"rbuf", "rbuf", false, {}, {}},
      {"1.2@3.4.rbuf", "", false, {}, {}},
  };
  // Closed extensions need two times joined by '@'; the open extensions take a single time and
  // leave end zero.
  for (const auto& c : cases) {
    File_Info_Cell cell;
    cell.size = 77;
    // Returns true only for names in the exact written form: no leading zeros, sign, space, extra
    // '@' or dot, and no microseconds above 999999 or seconds above 2^32 - 1.
    EXPECT_EQ(trpc_file_cell_parse_name(c.name, c.extension, &cell), c.parses) << c.name;
    if (!c.parses) continue;
    EXPECT_EQ(cell.start, c.start) << c.name;
    EXPECT_EQ(cell.end, c.end) << c.name;
    // Parsing sets only start and end; size keeps the 77 put there first.
    EXPECT_EQ(cell.size, 77u) << c.name;
    // Rebuilding the name from the parsed cell must give back the same text, which is why "0100"
    // and "05" are refused.
    EXPECT_EQ(trpc_file_cell_name(&cell, c.extension), c.name);
  }
  // A null cell names with zero times; "rbuf_open" gets the single-time form and "quillet" the
  // two-time form.
  EXPECT_EQ(trpc_file_cell_name(nullptr, "quillet"), "0.0@0.0.quillet");
  EXPECT_EQ(trpc_file_cell_name(nullptr, "rbuf_open"), "0.0.rbuf_open");
}

// ---- Paths and files ----

TEST(FileUtil, PathHelpers) {
  // Backslashes become '/', a trailing separator is kept.
  EXPECT_EQ(trpc_file_normalize_path("a\\b/c\\"), "a/b/c/");
  // 259 characters come back unchanged; 260 or more, or a null path, give an empty string.
  EXPECT_EQ(trpc_file_normalize_path(std::string(259, 'x').c_str()), std::string(259, 'x'));
  EXPECT_EQ(trpc_file_normalize_path(std::string(260, 'x').c_str()), "");
  EXPECT_EQ(trpc_file_normalize_path(nullptr), "");
  const struct {
    const char* path;
    const char* directory;
  } cases[] = {
      {"/var/cap/a.rbuf", "/var/cap/"},
      {"/var/cap/", "/var/cap/"},
      {"/a", "/"},
      {"a.rbuf", ""},
      {"rel/dir/x", "rel/dir/"},
      {"", ""},
  };
  // The directory part runs up to and including the last '/'; a path without one gives an empty
  // string.
  for (const auto& c : cases) EXPECT_EQ(trpc_file_directory_part(c.path), c.directory) << c.path;
  EXPECT_EQ(trpc_file_directory_part(nullptr), "");
}

TEST(FileUtil, TestsCreateAndDelete) {
  Log_Capture log;
  Temp_Dir dir;
  const std::string file = dir.file("f");
  write_file(file, "12345");
  EXPECT_TRUE(trpc_file_exists(file.c_str()));
  EXPECT_FALSE(trpc_file_is_directory(file.c_str()));
  // The size is in bytes; a directory and a missing path both give -1.
  EXPECT_EQ(trpc_file_size(file.c_str()), 5);
  EXPECT_TRUE(trpc_file_is_directory(dir.path().c_str()));
  EXPECT_EQ(trpc_file_size(dir.path().c_str()), -1);
  EXPECT_FALSE(trpc_file_exists(dir.file("missing").c_str()));
  EXPECT_EQ(trpc_file_size(dir.file("missing").c_str()), -1);
  EXPECT_FALSE(trpc_file_exists(nullptr));
  EXPECT_FALSE(trpc_file_exists(""));

  const std::string sub = dir.file("sub");
  // Creating returns 1, also when the directory already exists.
  EXPECT_EQ(trpc_file_create_directory(sub.c_str()), 1);
  EXPECT_TRUE(trpc_file_is_directory(sub.c_str()));
  EXPECT_EQ(trpc_file_create_directory(sub.c_str()), 1);  // already there
  // A path under a regular file cannot be created: 0 and a log line naming it.
  EXPECT_EQ(trpc_file_create_directory((file + "/x").c_str()), 0);
  EXPECT_TRUE(log.contains("Unable to create directory [" + file + "/x]"));
  const std::string too_long = "/tmp/" + std::string(300, 'y');
  // A 305-character path is refused as an invalid filename, logged with its first 30 characters
  // and "..."; the next line shows nothing was created from a shortened path.
  EXPECT_EQ(trpc_file_create_directory(too_long.c_str()), 0);
  EXPECT_TRUE(log.contains("Unable to create directory; invalid filename. File '/tmp/" +
                           std::string(25, 'y') + "..."));
  EXPECT_FALSE(trpc_file_exists(too_long.substr(0, 259).c_str()));  // never a cut path

  EXPECT_EQ(trpc_file_delete(file.c_str()), 1);
  EXPECT_FALSE(trpc_file_exists(file.c_str()));
  // Deleting a missing file returns 1, so repeated deletes are harmless.
  EXPECT_EQ(trpc_file_delete(file.c_str()), 1);  // a missing file counts as deleted
  write_file(sub + "/inner", "x");
  // A directory is not deleted as a file: 0, with errno EISDIR in the log.
  EXPECT_EQ(trpc_file_delete(sub.c_str()), 0);
  EXPECT_TRUE(log.contains("Unable to delete file [" + sub +
                           "], errorno : " + std::to_string(EISDIR) + ", error string: "));
}

TEST(FileUtil, ReplaceAndEnsureGiveTheProtectedMode) {
  Log_Capture log;
  Temp_Dir dir;
  const std::string file = dir.file("list");
  const std::string linked = dir.file("list_link");
  write_file(file, "old content");
  // Starting at 0666 makes the mode set by the replace visible.
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  // A hard link shares the file's data, so it shows whether the replace truncated the file or
  // deleted and recreated it.
  ASSERT_EQ(link(file.c_str(), linked.c_str()), 0);
  EXPECT_EQ(trpc_file_replace_empty(file.c_str(), true, "Create capture listfile"), 1);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The link still holds the old content, so the replace removed the old file and created a new
  // empty one with mode 0644.
  EXPECT_EQ(read_file(linked), "old content");  // a new file, not the old one truncated

  const std::string busy = dir.file("busy");
  std::filesystem::create_directories(busy + "/x");
  // A non-empty directory cannot be deleted, so the replace fails with 0 and the log line starts
  // with the caller's label.
  EXPECT_EQ(trpc_file_replace_empty(busy.c_str(), false, "Create capture listfile"), 0);
  EXPECT_TRUE(log.contains("Create capture listfile: Unable to delete existing file (" + busy +
                           ") error " + std::to_string(EISDIR) + " "));

  const std::string fresh = dir.file("fresh");
  // A missing file is created with mode 0600.
  EXPECT_EQ(trpc_file_ensure(fresh.c_str(), trpc_object_type::file, false, "test"), 1);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  write_file(linked, "kept");
  // The link still points to the old 0666 file; ensure keeps its content but sets its mode to
  // 0600.
  EXPECT_EQ(trpc_file_ensure(linked.c_str(), trpc_object_type::file, false, "test"), 1);
  EXPECT_EQ(read_file(linked), "kept");  // an existing file keeps its content
  ASSERT_EQ(stat(linked.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string fresh_dir = dir.file("fresh_dir");
  // A missing directory is created with mode 0755.
  EXPECT_EQ(trpc_file_ensure(fresh_dir.c_str(), trpc_object_type::directory, true, "test"), 1);
  ASSERT_EQ(stat(fresh_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

class RemoveTreeTest : public ::testing::Test {
 protected:
  // root/task/con1/a.quillet, root/task/con2/ (empty), root/task/con3/deep/ (empty),
  // root/task/.hidden_only/.h, and a link to a directory outside holding a file.
  void SetUp() override {
    namespace fs = std::filesystem;
    // The tree lives under dir_; outside_ holds a separate directory reached only through the link
    // in con2.
    task_ = dir_.file("task");
    fs::create_directories(task_ + "/con1");
    fs::create_directories(task_ + "/con2");
    fs::create_directories(task_ + "/con3/deep");
    fs::create_directories(task_ + "/.hidden_only");
    write_file(task_ + "/con1/a.quillet", "x");
    write_file(task_ + "/.hidden_only/.h", "x");
    fs::create_directories(outside_.path() + "/keep");
    write_file(outside_.path() + "/keep/precious", "x");
    fs::create_directory_symlink(outside_.path() + "/keep", task_ + "/con2/link");
  }
  Temp_Dir dir_;
  Temp_Dir outside_;
  std::string task_;
};

TEST_F(RemoveTreeTest, WithoutDeletingFilesOnlyFileFreeDirectoriesGo) {
  // Without the link, con2 is empty, so it can go when files are kept.
  std::filesystem::remove(task_ + "/con2/link");
  // Returns 0 while files remain: con1 and .hidden_only stay because they hold files, while con2
  // and con3 with its empty deep go.
  EXPECT_EQ(trpc_file_remove_tree(task_.c_str(), false), 0);
  EXPECT_TRUE(file_exists(task_ + "/con1/a.quillet"));
  EXPECT_FALSE(file_exists(task_ + "/con2"));
  EXPECT_FALSE(file_exists(task_ + "/con3"));
  EXPECT_TRUE(file_exists(task_ + "/.hidden_only/.h"));  // a hidden file is still a file
  std::filesystem::remove(task_ + "/con1/a.quillet");
  std::filesystem::remove(task_ + "/.hidden_only/.h");
  // Once no files remain, the whole tree including task itself goes and the call returns 1.
  EXPECT_EQ(trpc_file_remove_tree(task_.c_str(), false), 1);
  EXPECT_FALSE(file_exists(task_));
  EXPECT_EQ(trpc_file_remove_tree(task_.c_str(), false), 1);  // already gone
}

TEST_F(RemoveTreeTest, DeletingFilesRemovesEverythingButNeverFollowsLinks) {
  // Deleting files removes the link itself; the directory it points to and its file stay.
  EXPECT_EQ(trpc_file_remove_tree(task_.c_str(), true), 1);
  EXPECT_FALSE(file_exists(task_));
  EXPECT_TRUE(file_exists(outside_.path() + "/keep/precious"));
}

TEST_F(RemoveTreeTest, ALinkGivenAsTheTreeIsRefused) {
  const std::string link = dir_.file("link_to_outside");
  std::filesystem::create_directory_symlink(outside_.path() + "/keep", link);
  // A link given as the root is refused with 0 and nothing behind it is touched; a regular file is
  // refused the same way.
  EXPECT_EQ(trpc_file_remove_tree(link.c_str(), true), 0);
  EXPECT_TRUE(file_exists(outside_.path() + "/keep/precious"));
  EXPECT_EQ(trpc_file_remove_tree((task_ + "/con1/a.quillet").c_str(), true),
            0);  // not a directory
  EXPECT_TRUE(file_exists(task_ + "/con1/a.quillet"));
}

// ---- Capture times ----

TEST(CaptureTime, ConversionFromDoubleRecoversTheWrittenMicroseconds) {
  // Each case maps a double of seconds to the expected seconds and microseconds.
  const struct {
    double seconds;
    trpc_time_pair time;
  } cases[] = {
      {0.0, {0, 0}},
      {1.000001, {1, 1}},  // 1.00000099999... in binary
      {1.5, {1, 500000}},
      {1262304000.000001, {1262304000, 1}},
      {1700000000.999999, {1700000000, 999999}},
      {0.9999996, {1, 0}},  // rounds up into the next second
      {-3.5, {0, 0}},
      {std::numeric_limits<double>::quiet_NaN(), {0, 0}},
      {5e9, {4294967295u, 999999}},
      {4294967295.9999999, {4294967295u, 999999}},
  };
  for (const auto& c : cases) {
    // Microseconds are rounded to nearest: 0.9999996 gives 999999.6, which rounds to 1000000 and
    // carries into second 1. Negative and NaN give zero; values past the 32-bit range clamp to
    // {4294967295, 999999}.
    EXPECT_EQ(trpc_time_from_double(c.seconds), c.time) << c.seconds;
  }
  // Back to double, microseconds count as millionths: {5, 25} is 5.000025.
  EXPECT_DOUBLE_EQ(trpc_time_to_double({5, 25}), 5.000025);
  EXPECT_TRUE(trpc_time_is_zero({}));
  EXPECT_FALSE(trpc_time_is_zero({0, 1}));
  // compare gives -1, 0 or 1, checking seconds first and microseconds only when seconds tie.
  EXPECT_EQ(trpc_time_compare({5, 2}, {5, 10}), -1);
  EXPECT_EQ(trpc_time_compare({5, 10}, {4, 999999}), 1);
  EXPECT_EQ(trpc_time_compare({5, 10}, {5, 10}), 0);
  // Seconds compare unsigned, so 2^31 is later than 1.
  EXPECT_EQ(trpc_time_compare({0x80000000u, 0}, {1, 0}), 1);
}

TEST(CaptureTime, TextIsUnpaddedAndReadsBackTheSameWay) {
  // Text is seconds, '.', then microseconds without zero padding: {1, 1} is "1.1" and {1, 500000}
  // is "1.500000". The double forms convert with the rounding above first.
  EXPECT_EQ(trpc_time_text(trpc_time_pair{1, 1}), "1.1");
  EXPECT_EQ(trpc_time_text(trpc_time_pair{1, 500000}), "1.500000");
  EXPECT_EQ(trpc_time_text(1.000001), "1.1");
  EXPECT_EQ(trpc_time_text(1.5), "1.500000");
  EXPECT_EQ(trpc_time_text(0.0), "0.0");

  // Parsing reads the digits after the dot as a plain microsecond count, so "5.25" is {5, 25},
  // matching the unpadded text.
  const struct {
    const char* text;
    std::optional<trpc_time_pair> time;
  } cases[] = {
      {"1.1", trpc_time_pair{1, 1}},
      {"5.25", trpc_time_pair{5, 25}},
      {"1.500000", trpc_time_pair{1, 500000}},
      {"1262304000.0", trpc_time_pair{1262304000, 0}},
      {"4294967295.999999", trpc_time_pair{4294967295u, 999999}},
      {"0.000007", trpc_time_pair{0, 7}},
      {"5", std::nullopt},
      {"5.", std::nullopt},
      {".5", std::nullopt},
      {"-1.0", std::nullopt},
      {"+1.0", std::nullopt},
      {" 1.0", std::nullopt},
      {"1.2x", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.1000000", std::nullopt},
      {"4294967296.0", std::nullopt},
      {"99999999999999999999999.1", std::nullopt},
      {"", std::nullopt},
  };
  // Refused: a missing part on either side of the dot, a sign, a space, trailing text, a second
  // dot, 1000000 or more microseconds, seconds past 2^32 - 1, and the empty string.
  for (const auto& c : cases) EXPECT_EQ(trpc_time_parse(c.text), c.time) << c.text;
  // Text and parse must round-trip for each value, including zero and the largest time.
  for (const trpc_time_pair t : {trpc_time_pair{1, 1}, trpc_time_pair{160, 250000},
                                 trpc_time_pair{4294967295u, 999999}, trpc_time_pair{}})
    EXPECT_EQ(trpc_time_parse(trpc_time_text(t)), t);
}

// ---- Time-range listing ----

class TimeRangeListTest : public ::testing::Test {
 protected:
  // Three parsable .rbuf files, one open file, one .pre, plus entries the listing must pass over:
  // an unparsable name, a leading zero, a hidden name and a directory with a cell name.
  void SetUp() override {
    write_file(dir_.file("100.0@200.0.rbuf"), std::string(10, 'x'));
    write_file(dir_.file("300.5@400.0.rbuf"), std::string(30, 'x'));
    write_file(dir_.file("50.0@99.999999.rbuf"), std::string(5, 'x'));
    write_file(dir_.file("500.0.rbuf_open"), std::string(7, 'x'));
    write_file(dir_.file("100.0@200.0.pre"), "p");
    write_file(dir_.file("bad.rbuf"), "");
    write_file(dir_.file("0100.0@200.0.rbuf"), "");
    write_file(dir_.file(".1.0@2.0.rbuf"), "");
    std::filesystem::create_directory(dir_.file("600.0@700.0.rbuf"));
  }
  // Returns the start seconds listed, checking on the way that starts never decrease and that
  // count matches the links.
  std::vector<uint32_t> list(const char* extension, trpc_time_pair start, trpc_time_pair end) {
    File_Info_List cells;
    EXPECT_EQ(trpc_file_list_time_range(dir_.path().c_str(), extension, start, end, &cells), 1);
    std::vector<uint32_t> starts;
    // A value-initialised pair is {0, 0}, not above any start, so the first comparison always
    // holds.
    trpc_time_pair previous;
    for (const File_Info_Cell* c = cells.head(); c != nullptr; c = c->next) {
      EXPECT_LE(previous, c->start);
      previous = c->start;
      starts.push_back(c->start.seconds);
    }
    EXPECT_EQ(cells.count(), starts.size());
    return starts;
  }
  Temp_Dir dir_;
};

TEST_F(TimeRangeListTest, FilesMeetTheRangeWithBothBoundsIncluded) {
  using V = std::vector<uint32_t>;
  // Zero times mean no bound. A file is listed when its start is not after the range end and its
  // end is not before the range start, both bounds included.
  EXPECT_EQ(list("rbuf", {}, {}), (V{50, 100, 300}));
  // The 100-200 file ends exactly at 200.0 and the 300.5 file starts exactly at 300.5, so both
  // touch the range.
  EXPECT_EQ(list("rbuf", {200, 0}, {300, 5}), (V{100, 300}));  // touching ends count
  // Moving each bound one microsecond inward leaves neither file in range.
  EXPECT_EQ(list("rbuf", {200, 1}, {300, 4}), V{});
  EXPECT_EQ(list("rbuf", {99, 999999}, {99, 999999}), (V{50}));
  EXPECT_EQ(list("rbuf", {150, 0}, {}), (V{100, 300}));  // open end
  EXPECT_EQ(list("rbuf", {}, {100, 0}), (V{50, 100}));   // open start
  // 401 is after every end, so nothing is listed.
  EXPECT_EQ(list("rbuf", {401, 0}, {}), V{});
  EXPECT_EQ(list("pre", {}, {}), (V{100}));
  // An open file has no end: it meets every range that does not end before it starts.
  EXPECT_EQ(list("rbuf_open", {}, {499, 999999}), V{});
  EXPECT_EQ(list("rbuf_open", {}, {500, 0}), (V{500}));
  EXPECT_EQ(list("rbuf_open", {900000, 0}, {}), (V{500}));
  // No file has this extension: an empty result, still returning 1.
  EXPECT_EQ(list("slice", {}, {}), V{});
}

TEST_F(TimeRangeListTest, CellsCarryEndAndSizeAndAMissingDirectoryFails) {
  File_Info_List cells;
  // Listing returns 1 on success; ordered by start, the second cell is the 100-200 file.
  ASSERT_EQ(trpc_file_list_time_range(dir_.path().c_str(), "rbuf", {}, {}, &cells), 1);
  ASSERT_EQ(cells.count(), 3u);
  const File_Info_Cell* second = cells.head()->next;
  EXPECT_EQ(second->start, (trpc_time_pair{100, 0}));
  EXPECT_EQ(second->end, (trpc_time_pair{200, 0}));
  // size is the file's byte length (10 'x's), and locked starts at 0.
  EXPECT_EQ(second->size, 10u);
  EXPECT_EQ(second->locked, 0u);
  EXPECT_EQ(cells.tail()->size, 30u);
  // A missing directory gives -1, and the list is left empty though it held three cells.
  EXPECT_EQ(trpc_file_list_time_range(dir_.file("none").c_str(), "rbuf", {}, {}, &cells), -1);
  EXPECT_TRUE(cells.empty());
  // An empty extension is refused with -1.
  EXPECT_EQ(trpc_file_list_time_range(dir_.path().c_str(), "", {}, {}, &cells), -1);
}

}  // namespace
