// retrieval_request.h -- what the retrieval subcommands of tx_console read from the command
// line: times (seconds since 1970, ISO 8601 or relative), host pairs and address ranges, the
// download request built from them, and safe local names for files the server names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/messaging/download_request.h"
#include "common/services/record_codec.h"
#include "common/storage/file_cells.h"

// The capture and selection options shared by preview and packets.
struct retrieval_selection {
  std::string task;
  std::string console;
  std::string from;  // empty: unbounded
  std::string to;    // empty: unbounded
  std::vector<std::string> pairs;   // "A,B"
  std::vector<std::string> ranges;  // "LOW-HIGH" or "A.B.C.D/N"
  bool exclude = false;
  bool headers_only = false;
  int32_t snap_len = 0;
};

// A time given on the command line: seconds since 1970 with an optional decimal fraction
// ("1262304000.25"), an ISO 8601 date and time ("2026-12-12T10:00:00Z", optional fraction,
// "Z", "+hh:mm" or "-hh:mm"; no zone means local time, or UTC with --utc), or relative to
// now ("-90", "-5m", "-2h", "-1d"). Returns false when the text is none of these or lies outside 1970 ... 2106.
bool retrieval_parse_time(const std::string& text, double now, trpc_time_pair* out);

// "A,B": two dotted quads (blanks around them allowed). False when either is not one.
bool retrieval_parse_pair(const std::string& text, uint32_t* a, uint32_t* b);
// "LOW-HIGH" (two dotted quads, either order: the result is ordered) or "A.B.C.D/N" with
// N 0..32. False for anything else.
bool retrieval_parse_range(const std::string& text, uint32_t* low, uint32_t* high);

// The resolved time range of a selection (zero: unbounded).
struct retrieval_range {
  trpc_time_pair from;
  trpc_time_pair to;
};

// Reads the selection's times: true, or false with *error set (unreadable time, or --from
// after --to).
bool retrieval_resolve_range(const retrieval_selection& selection, double now, retrieval_range* out,
                             std::string* error);

// Builds the download request of a selection. Returns the request, or null with *error set
// for a bad time, pair or range, --exclude without any pair or range, a name longer than
// the request holds, or a negative snap length.
download_request_ptr retrieval_build_request(const retrieval_selection& selection, double now,
                                             std::string* error);

// A file name the server gave, made safe to create inside a chosen directory: characters
// other than letters, digits, '.', '_', '@' and '-' become '_', no ".." remains, it does
// not start with '.', is not empty and holds at most 200 characters.
std::string retrieval_safe_file_name(const std::string& name);
