// operator_log.h -- the operator's log: one short line per operational event (start-up,
// connections, captures, deletions, errors) on standard error, each prefixed with its syslog
// priority ("<6>") so that the journal files it at that priority when systemd runs the server.
// It stands beside the rotating log files, which keep their own levels and contents.
#pragma once

#include <string>

enum class operator_priority : int { error = 3, warning = 4, notice = 5, info = 6 };

// Writes "<N>" and the formatted text as one line to standard error in one write; newlines
// and other control characters in the text become spaces, and a text longer than 1000
// characters is cut. Never fails visibly (standard error may be closed).
void operator_log(operator_priority priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The system's own text for an errno value ("Connection refused"), never a bare number.
std::string operator_error_text(int code);
