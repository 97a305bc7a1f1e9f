// download_request.h -- the download request a client sends before previews and packet
// downloads: the capture (task and console), a time range, a host selection and the output
// cut, as "key : value" header lines ending with "$end_of_headers$".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/messaging/port.h"
#include "common/services/record_codec.h"

inline constexpr const char* kDownloadHeadersEnd = "$end_of_headers$";
constexpr size_t kDownloadNameSize = 256;

struct download_output {
  int32_t headers_only;
  int32_t snap_len;  // 0 or less: no cut
};

// Zero-filled plain record (the codec fills it by offset).
struct download_request {
  char task[kDownloadNameSize];
  char console[kDownloadNameSize];
  double start_time;  // seconds; 0 = unbounded
  double stop_time;   // seconds; 0 = unbounded
  ip_filter* filter;  // null: all hosts
  download_output output;
};

// A zero-filled request, or null when memory is exhausted.
download_request* download_request_create();
// Releases the request's ip_filter with its lists, then the request; null is ignored.
void download_request_free(download_request* request);

struct download_request_deleter {
  void operator()(download_request* request) const { download_request_free(request); }
};
using download_request_ptr = std::unique_ptr<download_request, download_request_deleter>;

// Rows "ip_filter", "task", "console", "start_time", "stop_time", "output".
trpc_record_table download_request_table();

// Receives the header lines (framed strings of up to kRecordLineMax bytes) up to
// "$end_of_headers$". Returns the request, or null after logging "unable to receive/parse
// download headers" (connection failure, block cut short, or a limit of trpc_record_limits
// passed).
download_request_ptr download_request_receive(trpc_port* connection);

// Writes the request's lines to sink (without the end line). Returns the number of rows
// that could not be written (0).
int download_request_write(const download_request* request, const trpc_line_sink& sink);

// Sends the request's lines and "$end_of_headers$" as framed strings: 1, or 0 when a send
// failed (the remaining lines are not sent).
int download_request_send(trpc_port* connection, const download_request* request);
