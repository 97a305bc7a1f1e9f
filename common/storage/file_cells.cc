// file_cells.cc -- File_Info_Cell lists: ownership, the sort by start time, and the names
// of time-stamped capture files.
#include "common/storage/file_cells.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "common/services/rotating_log.h"
#include "common/services/text.h"

// Takes over the other list's cells and leaves it empty, so each cell belongs to one list only.
File_Info_List::File_Info_List(File_Info_List&& other) noexcept
    : head_(other.head_), tail_(other.tail_), count_(other.count_) {
  other.head_ = other.tail_ = nullptr;
  other.count_ = 0;
}

File_Info_List& File_Info_List::operator=(File_Info_List&& other) noexcept {
  if (this != &other) {
    // The cells held so far are freed before the other list's cells are taken over.
    clear();
    head_ = other.head_;
    tail_ = other.tail_;
    count_ = other.count_;
    other.head_ = other.tail_ = nullptr;
    other.count_ = 0;
  }
  return *this;
}

File_Info_Cell* File_Info_List::append(const File_Info_Cell& cell) {
  // The cell is copied; on allocation failure nullptr is returned and the list is unchanged.
  auto* added = new (std::nothrow) File_Info_Cell(cell);
  if (added == nullptr) return nullptr;
  // The copied next pointer is cleared so the new tail does not link into another list.
  added->next = nullptr;
  if (tail_ != nullptr)
    tail_->next = added;
  else
    head_ = added;
  tail_ = added;
  count_++;
  return added;
}

// previous must be the cell just before cell, or null when cell is the head; cell itself is freed.
void File_Info_List::remove(File_Info_Cell* previous, File_Info_Cell* cell) {
  if (cell == nullptr) return;
  if (previous != nullptr)
    previous->next = cell->next;
  else
    head_ = cell->next;
  // Removing the tail makes previous the new tail, which is null when the list becomes empty.
  if (tail_ == cell) tail_ = previous;
  delete cell;
  count_--;
}

bool File_Info_List::sort() {
  File_Info_Cell* last = nullptr;
  // Count 0 sorts the whole list; the cells stay where they are and only their start, end and size
  // are rewritten in order, so pointers to cells stay valid.
  if (trpc_file_sort_cells(head_, 0, &last) != 1) return false;
  return true;
}

void File_Info_List::clear() {
  while (head_ != nullptr) {
    File_Info_Cell* next = head_->next;
    delete head_;
    head_ = next;
  }
  tail_ = nullptr;
  count_ = 0;
}

int trpc_file_sort_cells(File_Info_Cell* first, int count, File_Info_Cell** last_out) {
  size_t n = 0;
  File_Info_Cell* last = nullptr;
  // count <= 0 means the whole list; otherwise only the first count cells are taken, and last_out
  // receives the last one taken.
  for (File_Info_Cell* c = first; c != nullptr && (count <= 0 || n < static_cast<size_t>(count));
       c = c->next) {
    last = c;
    n++;
  }
  if (last_out) *last_out = last;
  // Zero or one cell is already sorted and nothing is allocated.
  if (n < 2) return 1;

  struct data {
    trpc_time_pair start, end;
    uint32_t size;
  };
  std::vector<data> cells;
  try {
    cells.reserve(n);
  } catch (const std::bad_alloc&) {
    trpc_log_verbose("unable to allocate array to sort the File_Info_Cell list. num items=[%d]",
                     static_cast<int>(n));
    return 0;
  }
  File_Info_Cell* c = first;
  for (size_t i = 0; i < n; i++, c = c->next) cells.push_back({c->start, c->end, c->size});
  // stable_sort keeps cells with equal start times in their list order.
  std::stable_sort(cells.begin(), cells.end(),
                   [](const data& a, const data& b) { return a.start < b.start; });
  c = first;
  for (size_t i = 0; i < n; i++, c = c->next) {
    c->start = cells[i].start;
    c->end = cells[i].end;
    c->size = cells[i].size;
  }
  return 1;
}

bool trpc_file_cell_open_extension(const char* extension) {
  // These two extensions name files that carry only a start time.
  return extension != nullptr &&
         (std::strcmp(extension, "rbuf_open") == 0 || std::strcmp(extension, "pre_open") == 0);
}

std::string trpc_file_cell_name(const File_Info_Cell* cell, const char* extension) {
  const char* ext = extension ? extension : "";
  if (cell == nullptr) {
    if (trpc_file_cell_open_extension(ext)) return trpc_format("%u.%u.%s", 0u, 0u, ext);
    return trpc_format("%u.%u@%u.%u.%s", 0u, 0u, 0u, 0u, ext);
  }
  const auto u = [](uint32_t v) { return static_cast<unsigned long>(v); };
  if (trpc_file_cell_open_extension(ext))
    return trpc_format("%lu.%lu.%s", u(cell->start.seconds), u(cell->start.microseconds), ext);
  return trpc_format("%lu.%lu@%lu.%lu.%s", u(cell->start.seconds), u(cell->start.microseconds),
                     u(cell->end.seconds), u(cell->end.microseconds), ext);
}

namespace {

// Reads one canonical decimal number (no sign, no leading zero unless it is "0") that fits
// 32 bits from the front of text, then expects the character `then` (skipped). Returns
// false when the text does not start that way.
bool take_number(std::string_view& text, char then, uint32_t* value) {
  size_t i = 0;
  uint64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checked after every digit, so v stays far below the uint64 limit.
    if (v > UINT32_MAX) return false;
    i++;
  }
  // Rejects an empty number and a leading zero such as "05", so each value has only one spelling.
  if (i == 0 || (i > 1 && text[0] == '0')) return false;
  if (i >= text.size() || text[i] != then) return false;
  *value = static_cast<uint32_t>(v);
  text.remove_prefix(i + 1);
  return true;
}

bool take_time(std::string_view& text, char then, trpc_time_pair* time) {
  // Microseconds must be below 1000000 to count as a time.
  return take_number(text, '.', &time->seconds) && take_number(text, then, &time->microseconds) &&
         time->microseconds < 1000000;
}

}  // namespace

bool trpc_file_cell_parse_name(const char* name, const char* extension, File_Info_Cell* cell) {
  if (name == nullptr || extension == nullptr || extension[0] == '\0' || cell == nullptr)
    return false;
  // Reads at most 1024 characters of name.
  std::string_view text(name, trpc_strnlen(name, 1024));
  const std::string_view ext(extension);
  // At least one character must come before the extension.
  if (text.size() <= ext.size() || text.substr(text.size() - ext.size()) != ext) return false;
  // Keep the '.' before the extension as the terminator of the last number.
  text.remove_suffix(ext.size());
  if (text.back() != '.') return false;
  trpc_time_pair start, end;
  if (trpc_file_cell_open_extension(extension)) {
    if (!take_time(text, '.', &start) || !text.empty()) return false;
  } else {
    // Anything left after the last number rejects the name.
    if (!take_time(text, '@', &start) || !take_time(text, '.', &end) || !text.empty()) return false;
  }
  // cell is written only after the whole name has parsed.
  cell->start = start;
  cell->end = end;
  return true;
}
