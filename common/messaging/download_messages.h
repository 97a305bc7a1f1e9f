// download_messages.h -- the reply strings of the download dialogues, shared by the server
// that sends them and the console that reads them: trace files (">>CCAP_SEND_TRACE_FILES",
// "get_packets" and the data-source agent's files) and previews ("get_preview",
// "peek_preview").
#pragma once

// Trace files: the size line, then one "next" line per file, then the closing line.
inline constexpr const char* kTraceFileSizePrefix = "CCAP_TRACE_FILE_SIZE>>";
inline constexpr const char* kTraceFileNextPrefix = "CCAP_TRACE_FILE_NEXT>>";
inline constexpr const char* kTraceFileMissing = "CCAP_TRACE_FILE>>MISSING";
inline constexpr const char* kTraceFileFail = "CCAP_TRACE_FILE>>FAIL";
inline constexpr const char* kTraceFileDone = "CCAP_TRACE_FILE>>DONE";
// Before the closing line: one line per file left out because it could not be read, "<name>"
// then a tab and the reason (only sent when a file was left out).
inline constexpr const char* kTraceFileSkippedPrefix = "CCAP_TRACE_FILE_SKIPPED>>";

// Previews: one "next" line per file, then the closing line; the peek's three answers.
inline constexpr const char* kPreviewFileNextPrefix = "PREVIEW_FILE_NEXT>>";
inline constexpr const char* kPreviewFileDone = "PREVIEW_FILE>>DONE";
inline constexpr const char* kPreviewFileNone = "PREVIEW_FILE>>NONE";
inline constexpr const char* kPreviewFileFail = "PREVIEW_FILE>>FAIL";
// Before the closing line: one line per preview left out because it could not be read,
// "<name>" then a tab and the reason (only sent when a preview was left out).
inline constexpr const char* kPreviewFileSkippedPrefix = "PREVIEW_FILE_SKIPPED>>";
inline constexpr const char* kHavePreviewYes = "HAVE_PREVIEW>>YES";
inline constexpr const char* kHavePreviewNo = "HAVE_PREVIEW>>NO";
inline constexpr const char* kHavePreviewFail = "HAVE_PREVIEW>>FAIL";
