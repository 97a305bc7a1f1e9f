// file_cells.h -- File_Info_Cell, the in-memory record of one time-stamped capture file
// (rolling, preview, trace slice): the linked list of cells, its sort by start time, and
// the "<start>@<end>.<ext>" names the cells stand for.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/services/clock.h"

struct File_Info_Cell {
  File_Info_Cell* next = nullptr;
  trpc_time_pair start;  // first packet
  trpc_time_pair end;    // last packet so far; zero for an open file
  uint32_t size = 0;     // bytes (low 32 bits)
  uint32_t locked = 0;   // set by the region-lock scan
};

// Owner of a singly linked cell list (head, tail, count); frees every cell it holds.
class File_Info_List {
 public:
  File_Info_List() = default;
  ~File_Info_List() { clear(); }
  File_Info_List(File_Info_List&& other) noexcept;
  File_Info_List& operator=(File_Info_List&& other) noexcept;
  File_Info_List(const File_Info_List&) = delete;
  File_Info_List& operator=(const File_Info_List&) = delete;

  File_Info_Cell* head() const { return head_; }
  File_Info_Cell* tail() const { return tail_; }
  size_t count() const { return count_; }
  bool empty() const { return head_ == nullptr; }

  // Appends a copy of cell (its next link ignored) and returns it; null when memory is
  // exhausted (the list is then unchanged). Without an argument the new cell is all zeros.
  File_Info_Cell* append(const File_Info_Cell& cell = File_Info_Cell{});
  // Unlinks cell, whose predecessor is previous (null for the head), and frees it.
  void remove(File_Info_Cell* previous, File_Info_Cell* cell);
  // Sorts by start time (trpc_file_sort_cells); true, or false when it could not.
  bool sort();
  void clear();

 private:
  File_Info_Cell* head_ = nullptr;
  File_Info_Cell* tail_ = nullptr;
  size_t count_ = 0;
};

// Sorts count cells from first (count 0 or less: the whole list) ascending by start time,
// equal times in their list order. The data (start, end, size) moves between cells; each
// cell's next link and locked flag stay where they are. *last_out (optional) gets the last
// cell sorted. Returns 1, or 0 with the list unchanged when the work array cannot be
// allocated (logged "unable to allocate array to sort the File_Info_Cell list. num
// items=[%d]").
int trpc_file_sort_cells(File_Info_Cell* first, int count, File_Info_Cell** last_out);

// True for the extensions of files still being written ("rbuf_open", "pre_open"), whose
// names carry only the start time.
bool trpc_file_cell_open_extension(const char* extension);

// Name of the cell's file: "<start s>.<start us>@<end s>.<end us>.<extension>", or for an
// open extension "<start s>.<start us>.<extension>". A null cell gives zeros.
std::string trpc_file_cell_name(const File_Info_Cell* cell, const char* extension);

// Parses a file name of that form for the given extension into cell's start and end (end
// zero for an open extension). Accepts only the exact form the name builder writes: decimal
// numbers without sign, blank or leading zero, each within 32 bits, microseconds below
// 1000000, and nothing after the extension; so a parsed name always rebuilds to itself.
bool trpc_file_cell_parse_name(const char* name, const char* extension, File_Info_Cell* cell);
