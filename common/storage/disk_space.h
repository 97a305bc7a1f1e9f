// disk_space.h -- the free-space test used before a capture starts and after every closed
// rolling file.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 when the volume holding path has at least required bytes free (all free bytes, not only
// the caller's share), else 0. error_text (when given) is emptied first and receives a message
// only when the test itself fails, which also gives 0.
int disk_space_check(const char* path, double required, char* error_text, size_t error_size);

// Free bytes of the volume holding path: 1 and the figure, or 0 with errno set.
int disk_space_free_bytes(const char* path, uint64_t* free_bytes);

// Size of the volume holding path (a path that does not exist yet: of its nearest existing
// parent): 1 and the figure in bytes, or 0 with errno set.
int disk_space_total_bytes(const char* path, uint64_t* total_bytes);
