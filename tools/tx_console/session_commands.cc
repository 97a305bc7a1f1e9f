// session_commands.cc -- the tx_console subcommands answered on one connection: server
// information, its clock, interfaces, storage settings, stop requests and the catalogue of
// stored capture files. Registers the capture, continuous-capture and probe groups too.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "tools/tx_console/console.h"
#include "tools/tx_console/exchange.h"
#include "tools/tx_console/progress.h"
#include "tools/tx_console/quantity.h"
#include "tools/tx_console/session_commands.h"

namespace {

// Upper bound on the rows console_list_interfaces keeps from one LIST_IF answer.
constexpr size_t kMaxInterfaces = 4096;

// Splits at every separator and keeps empty fields, so there is always at least one field: an
// empty text gives one empty field, and a, tab, tab, b gives three with an empty middle.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    fields.push_back(text.substr(start, at - start));
  fields.push_back(text.substr(start));
  return fields;
}

// ---- info, time ----------------------------------------------------------------------------

int run_info(const console_globals& g) {
  return console_with_connection(g, [&](trpc_client& c) -> int {
    std::string reply;
    if (int r = console_ask(c, "SERVER_INFO", &reply); r != kExitOk) return r;
    // A normal answer has four tab-separated fields: address, two parts shown together as the
    // system in reverse order, and version.
    std::vector<std::string> fields = split(reply, '\t');
    // Any other field count is taken as a stored notice and printed as it came, still with exit
    // status OK.
    if (fields.size() != 4) {
      // A notice the server kept for the next client (such as a capture stopped for lack of
      // disk space); it is shown once.
      if (g.json) std::cout << "{\"notice\": " << console_json_string(reply) << "}\n";
      else std::cout << "notice: " << reply << "\n";
      return kExitOk;
    }
    if (g.json) {
      std::cout << "{\"address\": " << console_json_string(fields[0]) << ", \"system\": "
                << console_json_string(fields[2] + " " + fields[1]) << ", \"version\": "
                << console_json_string(fields[3]) << ", \"protocol_version\": " << c.server_version()
                << ", \"encryption_level\": " << c.level() << "}\n";
    } else {
      std::cout << "server address    " << fields[0] << "\n"
                << "system            " << fields[2] << " " << fields[1] << "\n"
                << "server version    " << fields[3] << "\n"
                << "protocol version  " << c.server_version() << "\n"
                << "encryption level  " << c.level() << "\n";
    }
    return kExitOk;
  });
}

int run_time(const console_globals& g) {
  return console_with_connection(g, [&](trpc_client& c) -> int {
    // The local clock is read just before the request and just after the answer, so the server's
    // reading falls between the two.
    double sent = console_now();
    std::string reply;
    if (int r = console_ask(c, "LOCAL_TIME", &reply); r != kExitOk) return r;
    double received = console_now();
    char* end = nullptr;
    double server = std::strtod(reply.c_str(), &end);
    // The whole reply must be one finite number: an empty reply, trailing text, inf or nan are
    // refused.
    if (end == reply.c_str() || *end != '\0' || !std::isfinite(server))
      return console_fail(kExitError, "the server's time \"" + reply + "\" is not a number");
    // The midpoint stands in for the local time when the server answered, assuming equal delay
    // each way. Example: sent 100.000, received 100.040, server 100.520 gives local 100.020, skew
    // +0.500 s, round trip 40.0 ms.
    double local = (sent + received) / 2;
    double skew = server - local;
    char skew_text[64], trip_text[64];
    std::snprintf(skew_text, sizeof skew_text, "%+.3f s", skew);
    std::snprintf(trip_text, sizeof trip_text, "%.1f ms", (received - sent) * 1000);
    if (g.json) {
      // std::fixed stays set on std::cout, so numbers printed later in this process keep fixed
      // decimals.
      std::cout << "{\"server_time\": " << std::fixed << server << ", \"local_time\": " << local
                << ", \"skew_seconds\": " << skew << ", \"round_trip_seconds\": " << (received - sent) << "}\n";
    } else {
      std::cout << "server time  " << console_time_text(server) << "\n"
                << "local time   " << console_time_text(local) << "\n"
                << "clock skew   " << skew_text << (skew >= 0 ? " (server ahead of this host)" : " (server behind this host)")
                << "\n"
                << "round trip   " << trip_text << "\n";
    }
    return kExitOk;
  });
}

// ---- interfaces --------------------------------------------------------------------------

}  // namespace

// LIST_IF is answered by LIST_IF>>OK, or by LIST_IF>>FAILED and one reason line; after OK come
// name and description lines in pairs up to LIST_IF>>END.
int console_list_interfaces(trpc_client& c, std::vector<std::vector<std::string>>* rows) {
  std::string reply;
  if (int r = console_ask(c, "LIST_IF", &reply); r != kExitOk) return r;
  if (reply == "LIST_IF>>FAILED") {
    std::optional<std::string> reason = console_reply(c);
    return console_fail(kExitRefused, "the server cannot list its interfaces: " + reason.value_or("(no reason given)"));
  }
  if (reply != "LIST_IF>>OK") return console_fail(kExitRefused, "unexpected answer to LIST_IF: \"" + reply + "\"");
  // rows is cleared only after an OK answer, so a refusal leaves it as the caller passed it.
  rows->clear();
  for (;;) {
    std::optional<std::string> name = console_reply(c);
    // A missing line, whether name or description, means the connection ended mid-list.
    if (!name) return console_fail(kExitConnection, "the interface list broke off");
    if (*name == "LIST_IF>>END") break;
    std::optional<std::string> description = console_reply(c);
    if (!description) return console_fail(kExitConnection, "the interface list broke off");
    // The cap is checked before each push, so at most kMaxInterfaces rows are kept and an
    // over-long list fails instead of being cut short.
    if (rows->size() >= kMaxInterfaces) return console_fail(kExitError, "the interface list is too long");
    rows->push_back({*name, *description});
  }
  return kExitOk;
}

namespace {

int run_interfaces(const console_globals& g) {
  return console_with_connection(g, [&](trpc_client& c) -> int {
    std::vector<std::vector<std::string>> rows;
    if (int r = console_list_interfaces(c, &rows); r != kExitOk) return r;
    if (g.json) {
      std::cout << "[";
      for (size_t i = 0; i < rows.size(); i++)
        std::cout << (i ? ", " : "") << "{\"name\": " << console_json_string(rows[i][0])
                  << ", \"description\": " << console_json_string(rows[i][1]) << "}";
      std::cout << "]\n";
    } else {
      // Each row holds exactly two cells, matching the two headings.
      console_print_table({"NAME", "DESCRIPTION"}, rows);
    }
    return kExitOk;
  });
}

// ---- config ------------------------------------------------------------------------------

struct storage_settings {
  int max_files = 0;
  int min_free_mb = 0;
};

// Opens its own connection, so run_config_set may use two: one to read the settings and one to
// write them.
int fetch_config(const console_globals& g, storage_settings* s) {
  return console_with_connection(g, [&](trpc_client& c) -> int {
    std::string reply;
    if (int r = console_ask(c, "CONFIG_GET>>", &reply); r != kExitOk) return r;
    const std::string prefix = "CONFIG_GET>>OK";
    int used = 0;
    // The reply must start with the prefix, give two integers and end right after them: %n records
    // how far sscanf read, so "CONFIG_GET>>OK 5 500" gives 5 files and 500 MB while
    // "CONFIG_GET>>OK 5 500x" is refused.
    if (reply.rfind(prefix, 0) != 0 ||
        std::sscanf(reply.c_str() + prefix.size(), "%d %d%n", &s->max_files, &s->min_free_mb, &used) != 2 ||
        reply.c_str()[prefix.size() + static_cast<size_t>(used)] != '\0')
      return console_fail(kExitRefused, "unexpected answer to CONFIG_GET: \"" + reply + "\"");
    return kExitOk;
  });
}

void print_config(const console_globals& g, const storage_settings& s) {
  if (g.json)
    std::cout << "{\"max_files_per_task_console\": " << s.max_files << ", \"min_free_disk_space_mb\": " << s.min_free_mb
              << "}\n";
  else
    std::cout << "max files per task/console  " << s.max_files << "\n"
              << "min free disk space         " << s.min_free_mb << " MB\n";
}

int run_config_get(const console_globals& g) {
  storage_settings s;
  if (int r = fetch_config(g, &s); r != kExitOk) return r;
  print_config(g, s);
  return kExitOk;
}

// A negative argument means the value was not given (the options default to -1); only then are the
// current settings fetched, so giving both values needs a single connection.
int run_config_set(const console_globals& g, int max_files, int min_free_mb) {
  storage_settings s;
  if (max_files < 0 || min_free_mb < 0) {
    // The value not given stays as the server has it.
    if (int r = fetch_config(g, &s); r != kExitOk) return r;
  }
  if (max_files >= 0) s.max_files = max_files;
  if (min_free_mb >= 0) s.min_free_mb = min_free_mb;
  int r = console_with_connection(g, [&](trpc_client& c) -> int {
    // Both values are always sent, a kept one as just read from the server.
    std::string command = "CONFIG_SET>>" + std::to_string(s.max_files) + " " + std::to_string(s.min_free_mb);
    std::string reply;
    if (int r = console_ask(c, command, &reply); r != kExitOk) return r;
    if (reply == "CONFIG_SET>>FAILED")
      return console_fail(kExitRefused, "the server refused the settings (CONFIG_SET>>FAILED): the file limit must "
                                        "not be negative, the free-space minimum must not exceed the capture volume, "
                                        "and its capture directory must be writable");
    if (reply != "CONFIG_SET>>OK") return console_fail(kExitRefused, "unexpected answer to CONFIG_SET: \"" + reply + "\"");
    return kExitOk;
  });
  if (r != kExitOk) return r;
  // The values printed are those sent, not read back from the server.
  print_config(g, s);
  return kExitOk;
}

// ---- stop requests -----------------------------------------------------------------------

int run_server_stop(const console_globals& g) {
  return console_with_connection(g, [&](trpc_client& c) -> int {
    // The agent status is asked first; unless the server answers AGENT_AVAILABLE, SERV_STOP is
    // never sent.
    if (int r = console_expect(c, ">>AGENT_STATUS", "AGENT_AVAILABLE"); r != kExitOk) return r;
    if (int r = console_expect(c, ">>SERV_STOP", "SERV_STOP>>ACK"); r != kExitOk) return r;
    std::cout << "the server is stopping\n";
    return kExitOk;
  });
}

// Sends command, requires exactly ack as the answer and prints done; agents stop and probes stop
// both use it.
int run_simple_stop(const console_globals& g, const std::string& command, const std::string& ack,
                    const std::string& done) {
  return console_with_connection(g, [&](trpc_client& c) -> int {
    if (int r = console_expect(c, command, ack); r != kExitOk) return r;
    std::cout << done << "\n";
    return kExitOk;
  });
}

// ---- files -------------------------------------------------------------------------------

using stored_file = console_stored_file;

int run_files_list(const console_globals& g, const std::string& task, const std::string& console) {
  std::vector<stored_file> files;
  if (int r = console_list_stored_files(g, task, console, &files); r != kExitOk) return r;
  if (g.json) {
    std::cout << "[";
    for (size_t i = 0; i < files.size(); i++)
      std::cout << (i ? ", " : "") << "{\"task\": " << console_json_string(files[i].task)
                << ", \"console\": " << console_json_string(files[i].console)
                << ", \"name\": " << console_json_string(files[i].name) << ", \"size\": " << files[i].size << "}";
    std::cout << "]\n";
  } else {
    std::vector<std::vector<std::string>> rows;
    // The text table shows sizes as console_size_text renders them, while JSON gives the raw byte
    // counts.
    for (const auto& f : files) rows.push_back({f.task, f.console, f.name, console_size_text(f.size)});
    console_print_table({"TASK", "CONSOLE", "FILE", "SIZE"}, rows);
  }
  return kExitOk;
}

// The catalogue path of a stored file as MANAGE_FILE>> wants it; false (reported) when a part
// could not name one file of the catalogue.
bool manage_path(const std::string& task, const std::string& console, const std::string& name, std::string* path) {
  for (const std::string* part : {&task, &console, &name}) {
    // Empty parts, tabs, newlines, slashes, backslashes, "." and ".." are refused: the tab joins
    // the parts below, and the others could name something other than one catalogue file.
    if (part->empty() || part->find_first_of("\t\n/\\") != std::string::npos || *part == "." || *part == "..") {
      console_error("\"" + *part + "\" is not a task, console or file name of the catalogue");
      return false;
    }
  }
  *path = task + "\t" + console + "\t" + name;
  return true;
}

int run_files_get(const console_globals& g, const std::string& task, const std::string& console, const std::string& name,
                  const std::string& output, bool remove) {
  std::string path;
  if (!manage_path(task, console, name, &path)) return kExitUsage;
  // The output is opened before the request, so that nothing is deleted on the server when
  // it cannot be written here.
  console_output out;
  std::string error;
  if (!out.open(output, &error)) return console_fail(kExitError, error);
  return console_with_connection(g, [&](trpc_client& c) -> int {
    std::string reply;
    // The action code comes before the path: 1 fetches, 2 fetches and, per the --delete flag,
    // removes the file once received.
    if (int r = console_ask(c, std::string("MANAGE_FILE>>") + (remove ? "2" : "1") + " " + path, &reply); r != kExitOk)
      return r;
    if (reply == "MANAGE>>FAILED")
      return console_fail(kExitRefused, "the server has no stored file " + task + "/" + console + "/" + name);
    if (reply != "MANAGE>>OK") return console_fail(kExitRefused, "unexpected answer to MANAGE_FILE: \"" + reply + "\"");
    // The file body follows MANAGE>>OK as a transfer on the client's port, written to the output's
    // descriptor; a negative byte count marks a failed transfer.
    console_transfer_result t = console_receive_transfer(c.port(), out.fd(), name);
    if (t.bytes < 0) return console_transfer_fail(t, name);
    // The output is finished only after the whole transfer, and an error there fails the command
    // even though the data arrived.
    if (!out.finish(&error)) return console_fail(kExitError, error);
    // No note is printed when the data went to standard output.
    if (output != "-") console_note() << "received " << name << " (" << console_size_text(t.bytes) << ") into " << output << "\n";
    return kExitOk;
  });
}

int run_files_delete(const console_globals& g, const std::string& task, const std::string& console,
                     const std::string& name) {
  std::string path;
  if (!manage_path(task, console, name, &path)) return kExitUsage;
  return console_with_connection(g, [&](trpc_client& c) -> int {
    std::string reply;
    // Action code 3 deletes the file without any transfer.
    if (int r = console_ask(c, "MANAGE_FILE>>3 " + path, &reply); r != kExitOk) return r;
    if (reply == "MANAGE>>FAILED")
      return console_fail(kExitRefused, "the server has no stored file " + task + "/" + console + "/" + name);
    if (reply != "MANAGE>>OK") return console_fail(kExitRefused, "unexpected answer to MANAGE_FILE: \"" + reply + "\"");
    std::cout << "deleted " << task << "/" << console << "/" << name << "\n";
    return kExitOk;
  });
}

}  // namespace

int console_list_stored_files(const console_globals& g, const std::string& task, const std::string& console,
                              std::vector<console_stored_file>* files) {
  // Cleared before connecting; rows parsed before a damaged line stay in *files when the parse
  // fails.
  files->clear();
  return console_with_connection(g, [&](trpc_client& c) -> int {
    std::string reply;
    // Task and console are blank-separated; the files list command defaults them to _ALL_TASKS_
    // and _ALL_CONSOLES_.
    if (int r = console_ask(c, ">>SEND_FILELIST " + task + " " + console, &reply); r != kExitOk) return r;
    if (reply == "FILELIST>>FAILED") return console_fail(kExitRefused, "the server could not list its stored files");
    if (reply != "FILELIST>>OK") return console_fail(kExitRefused, "unexpected answer to the file list request: \"" + reply + "\"");
    std::string text;
    // After FILELIST>>OK the list arrives as one text: a line per file with four tab-separated
    // fields, task, console, name and size.
    if (int r = console_receive_text(c, &text, "file list"); r != kExitOk) return r;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Blank lines are skipped rather than refused.
      if (line.empty()) continue;
      std::vector<std::string> f = split(line, '\t');
      if (f.size() != 4) return console_fail(kExitTransfer, "the server's file list is damaged: \"" + line + "\"");
      // A size that is not a number is not refused: strtoull reads its leading digits, or gives 0
      // when there are none.
      files->push_back({f[0], f[1], f[2], std::strtoull(f[3].c_str(), nullptr, 10)});
    }
    return kExitOk;
  });
}

// Each callback runs during parsing and only stores an action in *action; the action runs later
// and reaches g by reference, so g must outlive it.
void console_add_session_commands(CLI::App& app, console_globals& g, console_action* action) {
  app.add_subcommand("info", "show the server's address, system and version")
      ->callback([&g, action] { *action = [&g] { return run_info(g); }; });
  app.add_subcommand("time", "show the server's clock and how far it is from this host's")
      ->callback([&g, action] { *action = [&g] { return run_time(g); }; });
  app.add_subcommand("interfaces", "list the interfaces the server can capture on")
      ->callback([&g, action] { *action = [&g] { return run_interfaces(g); }; });

  CLI::App* config = app.add_subcommand("config", "show or change the server's storage settings");
  // require_subcommand(1) makes exactly one of get or set mandatory after config.
  config->require_subcommand(1);
  config->add_subcommand("get", "show the stored-file limit and the free-space minimum")
      ->callback([&g, action] { *action = [&g] { return run_config_get(g); }; });
  // The values live in shared_ptrs because the callbacks and the stored action use them after this
  // function returns; -1 marks a value not given.
  auto max_files = std::make_shared<int>(-1);
  auto min_free = std::make_shared<int>(-1);
  CLI::App* set = config->add_subcommand("set", "change them; a value not given is kept");
  // PositiveNumber refuses 0 and negatives, so a given --max-files is at least 1 and stays
  // distinct from the -1 default.
  set->add_option("--max-files", *max_files, "capture files kept per task and console (at least 1)")
      ->check(CLI::PositiveNumber);
  // 2147483647 is the largest value of int, the type min_free is stored in.
  set->add_option("--min-free-mb", *min_free, "free disk space below which captures are refused (MB, or 500M, 2G)")
      ->transform(console_megabytes_option(2147483647));
  set->callback([&g, action, max_files, min_free, set] {
    // Giving neither value is a usage error, raised while parsing so CLI11 reports it as such.
    if (*max_files < 0 && *min_free < 0) throw CLI::RequiredError("--max-files or --min-free-mb");
    *action = [&g, max_files, min_free] { return run_config_set(g, *max_files, *min_free); };
  });

  CLI::App* server = app.add_subcommand("server", "control the server");
  server->require_subcommand(1);
  server->add_subcommand("stop", "stop the server")
      ->callback([&g, action] { *action = [&g] { return run_server_stop(g); }; });
  CLI::App* agents = app.add_subcommand("agents", "control the capture agents");
  agents->require_subcommand(1);
  // Differs from probes stop only in the command, the answer expected and the message printed.
  agents->add_subcommand("stop", "end every capture session and its agent; continuous captures resume when the "
                                 "server starts again")
      ->callback([&g, action] {
        *action = [&g] { return run_simple_stop(g, ">>AGENT_STOP", "AGENT_STOP>>ACK", "every capture agent was stopped"); };
      });
  CLI::App* probes = app.add_subcommand("probes", "control the path probes");
  probes->require_subcommand(1);
  probes->add_subcommand("stop", "end every path probe")
      ->callback([&g, action] {
        *action = [&g] { return run_simple_stop(g, ">>PROBE_STOP", "PROBE_STOP>>ACK", "every path probe was stopped"); };
      });

  CLI::App* files = app.add_subcommand("files", "the catalogue of stored capture files");
  files->require_subcommand(1);
  {
    // These defaults are sent unchanged in the list request when --task or --console is not given.
    auto task = std::make_shared<std::string>("_ALL_TASKS_");
    auto console = std::make_shared<std::string>("_ALL_CONSOLES_");
    CLI::App* list = files->add_subcommand("list", "list stored capture files");
    list->add_option("--task", *task, "only this task");
    list->add_option("--console", *console, "only this console location (the place the captures were taken for)");
    list->callback([&g, action, task, console] {
      *action = [&g, task, console] { return run_files_list(g, *task, *console); };
    });
  }
  // One loop builds get and delete with the same three required options; each pass has its own
  // shared state, and only get adds --write and --delete.
  for (bool is_get : {true, false}) {
    auto file = std::make_shared<stored_file>();
    auto output = std::make_shared<std::string>();
    auto remove = std::make_shared<bool>(false);
    CLI::App* sub = is_get ? files->add_subcommand("get", "fetch a stored file")
                           : files->add_subcommand("delete", "delete a stored file");
    sub->add_option("--task", file->task, "task name of the file, as \"files list\" shows it")->required();
    sub->add_option("--console", file->console, "console location of the file, as \"files list\" shows it")->required();
    sub->add_option("file", file->name, "the file's name, as \"files list\" shows it")->required();
    if (is_get) {
      sub->add_option("-w,--write", *output, "output file, or - for standard output")->required();
      sub->add_flag("--delete", *remove, "delete the file on the server once it was received in full");
    }
    sub->callback([&g, action, file, output, remove, is_get] {
      *action = [&g, file, output, remove, is_get] {
        const stored_file& f = *file;
        // For delete, output and remove stay at their defaults and are not passed on.
        return is_get ? run_files_get(g, f.task, f.console, f.name, *output, *remove)
                      : run_files_delete(g, f.task, f.console, f.name);
      };
    });
  }

  // The capture, continuous-capture and probe groups register on the same app, globals and action.
  console_add_capture_commands(app, g, action);
  console_add_ccap_commands(app, g, action);
  console_add_probe_command(app, g, action);
}
