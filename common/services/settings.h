// settings.h -- the settings store: one text file of Name=Value lines that stands for the
// configuration key "Software\TAVEX Technologies\Quillet3.9". Its path is $TX_CAPTURE_SETTINGS,
// else /etc/tx_capture/settings.conf.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

inline constexpr const char* kSettingsKeyName = "Software\\TAVEX Technologies\\Quillet3.9";
inline constexpr size_t kSettingsValueCapacity = 512;

// Path of the settings file in use.
std::string trpc_settings_path();

// The value of name (exact, case-sensitive), or nothing when the file or the value is
// missing or the value has more than 511 characters. A missing file logs
// "Error opening registry key: ..."; a missing value logs "Error enumerating registry key:
// ..." unless quiet_if_missing.
std::optional<std::string> trpc_settings_read(const char* name, bool quiet_if_missing = false);

// Decimal value of name (conversion stops at the first non-digit), or fallback when missing.
long trpc_settings_read_long(const char* name, long fallback, bool quiet_if_missing = false);

// Parses the text of a settings file and returns the value of name, as trpc_settings_read
// does; exposed for the fuzz target and tests (no logging).
std::optional<std::string> trpc_settings_parse(const char* text, size_t length, const char* name);
