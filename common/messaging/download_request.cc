// download_request.cc -- the download request's rows and its exchange as header lines.
#include "common/messaging/download_request.h"

#include <cstddef>
#include <iterator>
#include <vector>

#include "base/kro_buffer.h"
#include "common/messaging/framing.h"
#include "common/services/rotating_log.h"
#include "common/services/text.h"

namespace {

// Rows of the nested output record; headers_only is stored as a 32-bit bool, so its size is given,
// while the snap_len row leaves size at zero.
constexpr trpc_record_field kDownloadOutputRows[] = {
    {.name = "headers_only",
     .kind = TRPC_FIELD_BOOL,
     .offset = offsetof(download_output, headers_only),
     .size = sizeof(int32_t)},
    {.name = "snap_len", .kind = TRPC_FIELD_INT, .offset = offsetof(download_output, snap_len)},
};

// Header rows in the order they are written and read, each line a name and value separated by ':';
// task and console are bounded by kDownloadNameSize, and output refers to the sub-table with its
// row count.
const trpc_record_field kDownloadRequestRows[] = {
    ip_filter_row("ip_filter", offsetof(download_request, filter)),
    {.name = "task",
     .kind = TRPC_FIELD_STRING,
     .offset = offsetof(download_request, task),
     .size = kDownloadNameSize},
    {.name = "console",
     .kind = TRPC_FIELD_STRING,
     .offset = offsetof(download_request, console),
     .size = kDownloadNameSize},
    {.name = "start_time",
     .kind = TRPC_FIELD_TIME,
     .offset = offsetof(download_request, start_time)},
    {.name = "stop_time", .kind = TRPC_FIELD_TIME, .offset = offsetof(download_request, stop_time)},
    {.name = "output",
     .kind = TRPC_FIELD_NESTED,
     .offset = offsetof(download_request, output),
     .size = sizeof(download_output),
     .sub_table = kDownloadOutputRows,
     .sub_count = static_cast<int>(std::size(kDownloadOutputRows))},
};

}  // namespace

download_request* download_request_create() {
  return static_cast<download_request*>(Kro_Unimem_Calloc(sizeof(download_request)));
}

void download_request_free(download_request* request) {
  if (request == nullptr) return;
  // The filter belongs to the request and is released before the block that holds it.
  ip_filter_free(request->filter);
  Kro_Unimem_Free(request);
}

trpc_record_table download_request_table() { return kDownloadRequestRows; }

download_request_ptr download_request_receive(trpc_port* connection) {
  download_request_ptr request(download_request_create());
  if (request == nullptr || connection == nullptr) {
    trpc_log_verbose("unable to receive/parse download headers");
    return nullptr;
  }
  // One buffer of kRecordLineMax bytes is reused for every received line.
  std::vector<char> buffer(kRecordLineMax);
  int receive_code = TRPC_RECV_OK;
  // Each call receives one line; a failed receive stops the reader and keeps its code in
  // receive_code for the log below, and trpc_strnlen keeps the copy inside the buffer even without
  // a terminator.
  const trpc_line_source source = [&](std::string& line) {
    receive_code = trpc_string_receive(connection, buffer.data(), buffer.size());
    if (receive_code != TRPC_RECV_OK) return false;
    line.assign(buffer.data(), trpc_strnlen(buffer.data(), buffer.size()));
    return true;
  };
  // Reads rows until the kDownloadHeadersEnd line, storing each value into request at its row's
  // offset.
  const int rc =
      trpc_record_read(':', download_request_table(), kDownloadHeadersEnd, source, request.get());
  if (rc != TRPC_RECORD_OK) {
    trpc_log_verbose("unable to receive/parse download headers");
    // Both codes are logged because rc alone does not tell a failed receive from a malformed
    // header.
    trpc_log_verbose("download headers: reading ended with [%d], last receive [%d]", rc,
                     receive_code);
    return nullptr;
  }
  return request;
}

int download_request_write(const download_request* request, const trpc_line_sink& sink) {
  return trpc_record_write(':', download_request_table(), request, sink);
}

int download_request_send(trpc_port* connection, const download_request* request) {
  // Returns 0 for a null argument or any failed send, 1 once every row and the end line were sent.
  if (connection == nullptr || request == nullptr) return 0;
  bool sent = true;
  download_request_write(request, [&](const std::string& line) {
    // After the first failed send the remaining lines are skipped, though the table is still
    // walked to its end.
    if (sent) sent = trpc_string_send(connection, line.c_str()) == 1;
  });
  // The end line tells the receiving side where the record stops; it goes out only when every row
  // did.
  if (sent) sent = trpc_string_send(connection, kDownloadHeadersEnd) == 1;
  return sent ? 1 : 0;
}

