// kro_buffer.h -- growable byte buffer and heap release, exported by the server.
// The buffer never adds a terminating NUL by itself; callers append one as data.
#pragma once

#include <cstdint>

#include "base/export.h"

struct Kro_Buffer {
  uint32_t capacity;  // bytes allocated for data
  uint32_t size;      // bytes in use
  uint8_t* data;      // heap block of capacity bytes, null while capacity is 0
};

// New empty buffer, or null when memory is exhausted.
TX_EXPORT Kro_Buffer* Kro_Buffer_Create(void);
// Releases the data block and the buffer; null is ignored.
TX_EXPORT void Kro_Buffer_Destroy(Kro_Buffer* buffer);
// Size 0, allocation kept.
TX_EXPORT void Kro_Buffer_Clear(Kro_Buffer* buffer);
TX_EXPORT uint32_t Kro_Buffer_Size_Get(const Kro_Buffer* buffer);
TX_EXPORT uint8_t* Kro_Buffer_Data_Get(const Kro_Buffer* buffer);
// Appends n bytes: 1, or -1 when growing failed (the buffer is then unchanged).
TX_EXPORT int Kro_Buffer_Append(Kro_Buffer* buffer, const void* bytes, uint32_t n);
// Sizing hint before a known append: 1, or -1 when growing failed. Never shrinks.
TX_EXPORT int Kro_Buffer_Reserve(Kro_Buffer* buffer, uint32_t n);

// Release a heap block; null is ignored.
TX_EXPORT void Kro_Unimem_Free(void* pointer);
TX_EXPORT void Kro_Poolmem_Dealloc(void* pointer);
// Zero-filled allocation of n bytes, or null.
void* Kro_Unimem_Calloc(uint32_t n);
