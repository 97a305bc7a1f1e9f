// text.h -- bounded text helpers: formatting, copying and measuring into fixed-size
// buffers without ever overrunning them; truncation shows in the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Formats into buffer (always terminated when size > 0). Returns the formatted length,
// or size when the text was cut at size-1 characters; size 0 returns 0 and writes nothing.
int trpc_snprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Copies at most size-1 characters and always terminates; logs when the source was cut.
// Returns destination.
char* trpc_strncpy(char* destination, const char* source, size_t size);

// Length of string, at most limit (0 for limit 0 or a null string).
size_t trpc_strnlen(const char* string, size_t limit);

// A decimal digit, an ASCII letter or '_'.
bool trpc_is_name_char(int c);

// Replaces every `from` by `to` in the first n bytes of string, stopping at the terminator.
void trpc_replace_char(char* string, size_t n, char from, char to);

// Decimal conversion that stops at the first non-digit (leading blanks and a sign allowed);
// no digits give 0. Saturates instead of overflowing.
long trpc_atol(const char* text);

// std::string printf.
std::string trpc_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
