// catalogue.h -- the server's store of kept captures under its capture directory: storing,
// listing, sending and deleting catalogue files, the task/console pair list and its exchange,
// and "agent_config" with the per-task/console file limit and the minimum free disk space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/messaging/port.h"

// Longest path of a catalogue file, in bytes with the terminator (259 characters).
constexpr size_t TRPC_CATALOGUE_PATH_SIZE = 260;

// Name of the configuration file in the capture directory, its two keys, and the values the
// server uses while the file is absent.
inline constexpr const char* kAgentConfigFileName = "agent_config";
inline constexpr const char* kAgentConfigMaxFilesKey = "max_num_files_per_task_per_console";
inline constexpr const char* kAgentConfigMinFreeKey = "min_free_disk_space";
constexpr int TRPC_DEFAULT_MAX_FILES_PER_TASK_PER_CONSOLE = 100;
constexpr int TRPC_DEFAULT_MIN_FREE_DISK_SPACE_MB = 25;

// Reads "<capture_directory>/agent_config": the first line must hold
// "max_num_files_per_task_per_console : <n>", the second "min_free_disk_space : <n>" (an int
// each; whatever follows the number is ignored). Returns 1 with both values stored, or -1
// with neither stored: a missing argument, a path that does not fit, a file that cannot be
// opened, a missing line or a value that does not parse (each logged).
int trpc_file_agent_config_read(const char* capture_directory, int* max_files, int* min_free_space);

// Writes "<capture_directory>/agent_config" as "<key> : <n>\n<key> : <n>", creating the
// directory (and its missing parents) first. The file is replaced whole, never left half
// written. Returns 1, or -1 after logging a missing argument, a path that does not fit, or a
// directory or file that cannot be created or written.
int trpc_file_agent_config_write(const char* capture_directory, int max_files, int min_free_space);

// Reads the arguments of "CONFIG_SET>>": the file limit and the free-space minimum in MB, two
// decimal integers (an optional sign each) separated by blanks, with nothing else. A limit of
// 0 is accepted (the per-directory limit then keeps only the new file, as with 1); a
// negative minimum becomes 0. Returns true with both values set, or false with *reason set
// when the text is not two such numbers, a number does not fit an int, the limit is
// negative, or the minimum exceeds volume_megabytes (the size of the capture volume: no
// capture could ever start).
bool agent_config_parse_set(std::string_view arguments, uint64_t volume_megabytes,
                            int* max_files, int* min_free_space, std::string* reason);

// ---- The catalogue tree ----
//
// <capture directory>/capture_files/<task>/<console>/<task>@<name>.quillet, with an optional
// companion data file of the same name followed by ".da". Task and console directory names
// hold name characters only (digits, ASCII letters, '_').

inline constexpr const char* kCatalogueRootName = "capture_files";
inline constexpr const char* kCatalogueListFileName = "quilfiles.lst";
inline constexpr const char* kCatalogueAllTasks = "_ALL_TASKS_";
inline constexpr const char* kCatalogueAllConsoles = "_ALL_CONSOLES_";
inline constexpr const char* kCatalogueFileExtension = "quillet";
inline constexpr const char* kCatalogueCompanionSuffix = ".da";
// Longest full path of a file moved into the catalogue, in characters.
constexpr size_t TRPC_CATALOGUE_MOVE_LIMIT = 257;

// The name with every character that is not a name character turned into '_' (so "." and
// ".." become "_" and "__", and no '/' survives).
std::string trpc_catalogue_sanitize_name(std::string_view name);

// The file-name rule of stored captures: a first character other than '@', '-' or a name
// character becomes '_'; a later one other than '@', '-', '.' or a name character becomes
// '_'; of two consecutive periods the first becomes '_'. The result never starts with '.'
// and never holds "..".
std::string trpc_catalogue_sanitize_file_name(std::string_view name);

// True when the text after the last '.' of name is exactly "quillet".
bool trpc_catalogue_has_capture_extension(std::string_view name);

// Writes "<capture directory>/capture_files/quilfiles.lst", one line "task\tconsole\tfile\t
// size\n" per regular file with extension "quillet" in the selected console directories
// (size: low 32 bits). task and console are sanitised; "_ALL_TASKS_" / "_ALL_CONSOLES_"
// select every directory, whose own name then goes into the line. A task or console that
// does not exist gives no lines. Creates the catalogue root when missing. Returns 1, or -1
// after logging: capture directory not a directory, null or empty task or console, a path
// that does not fit, a list file that cannot be replaced or written, a walk that fails.
int trpc_file_capfile_list_write(const char* capture_directory, const char* task,
                                 const char* console);

// The names a "RENAMEFILE>>" command stores under.
struct catalogue_store_names {
  std::string task;       // sanitised and shortened to fit: the task directory
  std::string console;    // sanitised: the console directory
  std::string file_name;  // "<task>@<part after the given name's first '@'>", sanitised
};

// Reads "<name> <task> <console>" from command_text (a leading "RENAMEFILE>>" is skipped)
// and works out the stored names: the task is cut to 259 characters, then shortened one
// character at a time until "<capture directory>/capture_files/<task>/<console>/<file>"
// (plus ".da" when with_companion) has at most 257 characters. Returns 1 with *names set,
// or 0 after logging: missing words or a name over 4093 / console over 259 characters
// ("Ill-formed command received ..."), no fit even with a one-character task ("New file
// name <...> exceeds limit of 257 char"), a name without '@' or whose sanitised extension
// is not "quillet" ("Invalid filename received from client.").
int catalogue_plan_store(const char* capture_directory, const char* command_text,
                         bool with_companion, catalogue_store_names* names);

// Carries out "RENAMEFILE>>": stores capture_file (and data_file, when given and not empty,
// as its companion "<stored name>.da") in the catalogue. port is the client link of the
// session; the command has no reply, so nothing is sent on it. Before anything changes,
// both source files must be regular files. Then the console directory is trimmed to
// max_files - 1 capture files (oldest modification time first, each with its companion),
// the missing directories are created, a free name is chosen (also free with ".da" when
// there is a companion) and the files are moved (copied and removed across file systems).
// Returns 1, or 0 after logging any failure; a failure after the capture file was moved
// leaves it stored.
int trpc_file_rename(trpc_port* port, const char* capture_file, const char* data_file,
                     const char* capture_directory, const char* command_text, int max_files);

// Makes path (a buffer of size bytes holding a terminated path) name nothing that exists:
// unchanged when free, else "<base>_<i>.<ext>" with the lowest free i below 10^D, D = the
// smaller of 6 and size - length - 2 (the extension after the final component's last '.',
// at most 31 characters). Returns 1 with the free name in path, or -1 (path unchanged) when
// there is no extension, no room or every candidate exists (logged "Unable to create a
// unique file name. File %s cannot be written out"). A dangling symbolic link counts as
// existing.
int trpc_file_unique_name(char* path, size_t size);

// ---- Client commands ----

// ">>SEND_FILELIST": arguments are the text after the command word, "<task> <console>".
// Writes the list and replies "FILELIST>>OK" followed by the transfer of "quilfiles.lst",
// or replies "FILELIST>>FAILED" (logged "unable to create a file list"). Returns 1 when the
// list went out, 0 when "FILELIST>>FAILED" was sent, -1 when sending failed (the
// connection is then unusable).
int catalogue_send_filelist(trpc_port* port, const char* capture_directory, const char* arguments);

// A "MANAGE_FILE>>" request: operation 1 send, 2 send then delete, 3 delete, and the task,
// console and file name of a catalogue file.
struct catalogue_manage_request {
  int operation = 0;
  std::string task;
  std::string console;
  std::string file_name;
};

// Parses the text after "MANAGE_FILE>>": an operation digit 1-3, one separator character,
// then exactly three tab-separated parts. Task and console must be name characters only;
// the file name '@', '-', '.' and name characters, not starting with '.' and without "..".
// Returns true with *request set, false for anything else (nothing logged).
bool catalogue_parse_manage(const char* arguments, catalogue_manage_request* request);

// "MANAGE_FILE>>": arguments are the text after the command word. Refuses with
// "MANAGE>>FAILED" a request that does not parse, a path too long, or a file that is not a
// regular file inside the catalogue once symbolic links are resolved (logged "invalid file
// path"), and a file that does not exist (logged "requested file does not exist");
// a refused request sends and deletes nothing. Otherwise replies "MANAGE>>OK" and sends the
// file (1, 2) and deletes it with its ".da" companion (2 after a complete send, 3); after a
// deletion the task directory goes when no file is left in it (empty console directories
// in it go too). Returns 1 when the action was done, 0 when refused, -1 when a send or the
// deletion failed (logged).
int catalogue_manage_file(trpc_port* port, const char* capture_directory, const char* arguments);

// ---- The task/console pair list ("task_console.lst") ----
//
// Pairs written "%s\t%s", each later one "\n%s\t%s"; read back as whitespace-separated
// words of at most 511 characters, two per pair. The exchange: the requester sends
// ">>SEND_TASK_CONSOLE_PAIR_LIST", the server answers "TASK_CONSOLE_PAIR_LIST>>OK" and the
// file transfer, "TASK_CONSOLE_PAIR_LIST>>EMPTY" or "TASK_CONSOLE_PAIR_LIST>>FAIL".
// Every function below writes its failure text into error_text (error_size bytes, may be
// null) and the empty text on success.

inline constexpr const char* kTaskConsoleListFileName = "task_console.lst";
// A list file name of its own for one upload or answer, "task_console.lst.<n>": commands
// served at the same time never share (or delete) each other's list.
std::string trpc_task_console_list_unique_name();
constexpr size_t TRPC_TASK_CONSOLE_NAME_SIZE = 512;

// Called for every pair read, with names sanitised to name characters.
using trpc_task_console_handler = void (*)(void* argument, const char* task, const char* console);
// Fills the next pair into the buffers (sizes in bytes) and returns non-zero, or returns 0
// when there are no more pairs.
using trpc_task_console_producer = int (*)(void* argument, size_t task_size, char* task,
                                           size_t console_size, char* console);

// Caps on a pair list a peer uploads: its size in bytes and the pairs read from it.
inline constexpr uint64_t kPairListDefaultMaxBytes = 1048576;
inline constexpr int kPairListDefaultMaxPairs = 50000;
// trpc_task_console_list_read: the list holds more pairs than allowed.
inline constexpr int kPairListTooManyPairs = -3;

// Asks the peer for its list and receives it into target_path. A list announced larger than
// max_bytes, or streamed past it, is refused: the receive stops (at most one chunk after the
// cap) and the target is deleted (0: no cap). Returns 1 when received, -2 when the peer's list
// is empty, -1 on a send or receive failure, a list over the cap, a "FAIL" answer or an
// unexpected answer.
int trpc_task_console_list_request(trpc_port* port, const char* target_path, size_t error_size,
                                   char* error_text, uint64_t max_bytes = kPairListDefaultMaxBytes);

// Answers one request for the list at list_path. Returns 1 when the file was sent, -2 when
// it is empty ("EMPTY" sent), -1 when the request did not arrive or was not the expected
// one, the file is missing ("FAIL" sent) or the send failed.
int trpc_task_console_list_serve(trpc_port* port, const char* list_path, size_t error_size,
                                 char* error_text);

// Calls handler for every pair in the file at path. Returns the number of pairs, or -1
// without a handler, when the file cannot be opened or read, a word is longer than 511
// characters, or a pair is incomplete (the pairs before it have been handled), or
// kPairListTooManyPairs when a pair follows the first max_pairs (0: no cap; the first
// max_pairs have been handled).
int trpc_task_console_list_read(const char* path, trpc_task_console_handler handler, void* argument,
                                size_t error_size, char* error_text,
                                int max_pairs = kPairListDefaultMaxPairs);

// Writes every pair producer gives to the file at path (replaced). Names are sanitised to
// name characters so they read back as they are. Returns 1, or 0 without a producer, when
// the file cannot be opened or written, or a name is empty.
int trpc_task_console_list_write(const char* path, trpc_task_console_producer producer,
                                 void* argument, size_t error_size, char* error_text);
