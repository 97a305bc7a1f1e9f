// quantity.h -- lengths of time and sizes as a person types them on the tx_console command
// line ("90", "30s", "5m", "1h"; "64k", "10M", "1G"), and the command-line transforms that
// turn them into plain numbers with an error message that lists the accepted forms.
#pragma once

#include <cstdint>
#include <string>

namespace CLI {
class Validator;
}

// A length of time: a decimal number with an optional unit ms, s, m, h or d (no unit:
// seconds). Returns true with *seconds set, or false when the text is none of these, is
// negative or not finite.
bool console_parse_duration(const std::string& text, double* seconds);

// A size: a whole or decimal number with an optional unit k, M, G or T (powers of 1024; a
// trailing "B" or "iB" is allowed, case does not matter). A number without a unit counts
// in plain_unit bytes (1 for a size in bytes, 1 MB for a size in megabytes). Returns true
// with *bytes set, or false when the text is not a size or passes 2^63 bytes.
bool console_parse_size(const std::string& text, uint64_t plain_unit, uint64_t* bytes);

// Command-line transforms for options stored as numbers. Each replaces the text with the
// number in the option's own unit and refuses anything else with the accepted forms:
// a duration in seconds (zero allowed only when allow_zero is set; what_zero_means names
// its meaning in the message; whole_seconds rounds a fraction up to the next second), a size
// in bytes, or a size in megabytes (rounded up to whole megabytes).
CLI::Validator console_duration_option(bool allow_zero, const std::string& what_zero_means = "",
                                       bool whole_seconds = false);
CLI::Validator console_bytes_option(uint64_t max_bytes);
CLI::Validator console_megabytes_option(uint64_t max_megabytes);
