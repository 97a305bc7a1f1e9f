// interface_list.h -- the interfaces a client may capture on ("LIST_IF"): the administrator's
// interface list file (one "name<TAB>description" line per interface), its loading, and the
// answer sent from that list or, when none is loaded, live from the capture library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/messaging/port.h"

// One accepted line of the interface list file, in file order.
struct interface_entry {
  std::string name;         // at most TRPC_INTERFACE_FIELD_MAX characters, never empty
  std::string description;  // at most TRPC_INTERFACE_FIELD_MAX characters, never empty
};

// Characters of a line that are looked at (the rest of a longer line is ignored), the longest
// name or description, the entries kept from one file, and the longest live description.
constexpr size_t TRPC_INTERFACE_LINE_MAX = 1023;
constexpr size_t TRPC_INTERFACE_FIELD_MAX = 510;
constexpr size_t TRPC_INTERFACE_ENTRIES_MAX = 100000;
constexpr size_t TRPC_INTERFACE_DESCRIPTION_MAX = 1023;

// Parser of the interface list file text, fed in pieces of any size. Per line: leading blanks
// and tabs are skipped; an empty line or one starting with '#' is a comment; only the first
// TRPC_INTERFACE_LINE_MAX characters count (a line ends at its newline; a '\r' before it and
// anything from a NUL on are dropped). Fields are split at tabs: field 1 is the name, field 2
// the description, later fields are ignored. A name or description longer than
// TRPC_INTERFACE_FIELD_MAX characters, or running past the counted part of the line, rejects
// the line with a numbered warning in the log; a line without a description (or with an empty
// one) is dropped silently. Past TRPC_INTERFACE_ENTRIES_MAX entries the rest is ignored.
class interface_list_parser {
 public:
  // Parses the next piece of the file. May throw std::bad_alloc.
  void feed(std::string_view bytes);
  // Ends the text (a last line without a newline counts) and hands over the entries.
  std::vector<interface_entry> finish();

 private:
  void end_line();

  std::vector<interface_entry> entries_;
  std::string line_;        // first TRPC_INTERFACE_LINE_MAX + 1 characters of the line
  bool line_open_ = false;  // characters of the current line have been seen
  bool line_long_ = false;  // the line had more characters than line_ keeps
  bool line_cut_ = false;   // a NUL ended the useful part of the line
  bool full_ = false;       // the entry limit was reached
  long long line_number_ = 0;
};

// Parses a whole interface list text (see interface_list_parser); warnings go to the log.
// May throw std::bad_alloc.
std::vector<interface_entry> trpc_interface_list_parse(std::string_view text);

// Loads the program-wide interface list from the file at path, replacing any list loaded
// before. Returns 1 when at least one entry was loaded, -1 otherwise: a null or empty path, a
// file that cannot be opened (logged when it exists) or read (logged), exhausted memory
// (logged), or a file without an accepted line. After -1 no list is loaded.
int trpc_interface_list_init(const char* path);

// Forgets the loaded list (tests, shutdown).
void trpc_interface_list_free();

// Copy of the loaded list (empty when none is loaded).
std::vector<interface_entry> trpc_interface_list_entries();

// Sends the loaded list: "LIST_IF>>OK", each entry's name and description, "LIST_IF>>END".
// Returns 1 when sent, -1 when no list is loaded (nothing is sent), 0 when a send failed
// (the rest is not sent).
int interface_list_send(trpc_port* port);

// Sends the live listing of the capture library's devices, loopback devices left out: names
// as the library gives them, descriptions "[<first IPv4 address>] " followed by the device's
// own description (either part may be absent), cut to TRPC_INTERFACE_DESCRIPTION_MAX
// characters. Returns 1 when "LIST_IF>>OK" ... "LIST_IF>>END" was sent, -1 when the library
// could not list its devices ("LIST_IF>>FAILED" and its error text were sent), 0 when a send
// failed.
int interface_live_send(trpc_port* port);

// Answers "LIST_IF": the loaded list when there is one, else the live listing once the capture
// library has started (capture_library_start), else "LIST_IF>>FAILED" followed by the
// library-start failure text. Returns 1 when a listing was sent, -1 when a failure answer was
// sent, 0 when a send failed.
int interface_list_answer(trpc_port* port);
