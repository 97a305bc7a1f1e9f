// kro_buffer.cc -- growable byte buffer: grows by half its size at a time.
#include "base/kro_buffer.h"

#include <cstdlib>
#include <cstring>

namespace {

// Grows so that at least need bytes are free: 1, or -1 leaving the buffer as it was.
// Capacities past 4 GiB are refused.
int grow(Kro_Buffer* b, uint64_t need) {
  // The sums are taken in 64 bits, so a capacity, size or need near the 32-bit limit cannot wrap
  // before the test.
  if (uint64_t{b->capacity} - b->size >= need) return 1;
  uint64_t cap = b->capacity;
  // A small request grows the capacity by half; a request larger than half the capacity gets one
  // and a half times need plus the bytes in use. For example, a full capacity of 100 with need 10
  // becomes 150, and capacity 0 with need 8 becomes 12.
  uint64_t next = (cap / 2 > need) ? cap * 3 / 2 : need * 3 / 2 + b->size;
  if (next > UINT32_MAX) return -1;
  void* block = std::realloc(b->data, static_cast<size_t>(next));
  if (block == nullptr) return -1;
  b->data = static_cast<uint8_t*>(block);
  b->capacity = static_cast<uint32_t>(next);
  return 1;
}

}  // namespace

Kro_Buffer* Kro_Buffer_Create(void) {
  return static_cast<Kro_Buffer*>(std::calloc(1, sizeof(Kro_Buffer)));
}

void Kro_Buffer_Destroy(Kro_Buffer* buffer) {
  if (buffer == nullptr) return;
  std::free(buffer->data);
  std::free(buffer);
}

void Kro_Buffer_Clear(Kro_Buffer* buffer) {
  if (buffer != nullptr) buffer->size = 0;
}

uint32_t Kro_Buffer_Size_Get(const Kro_Buffer* buffer) { return buffer ? buffer->size : 0; }

uint8_t* Kro_Buffer_Data_Get(const Kro_Buffer* buffer) { return buffer ? buffer->data : nullptr; }

int Kro_Buffer_Append(Kro_Buffer* buffer, const void* bytes, uint32_t n) {
  if (buffer == nullptr) return -1;
  if (n == 0) return 1;
  if (bytes == nullptr) return -1;
  if (grow(buffer, n) != 1) return -1;
  std::memcpy(buffer->data + buffer->size, bytes, n);
  buffer->size += n;
  return 1;
}

int Kro_Buffer_Reserve(Kro_Buffer* buffer, uint32_t n) {
  if (buffer == nullptr) return -1;
  if (n <= buffer->capacity) return 1;
  uint32_t need = n - buffer->capacity;
  // n is a total capacity; growth is asked only for the bytes beyond the capacity, and only when
  // the free space is smaller than that.
  if (buffer->capacity - buffer->size < need) return grow(buffer, need);
  return 1;
}

void Kro_Unimem_Free(void* pointer) { std::free(pointer); }

void Kro_Poolmem_Dealloc(void* pointer) { std::free(pointer); }

// A zero-byte request still allocates one byte, so a successful call never returns null.
void* Kro_Unimem_Calloc(uint32_t n) { return std::calloc(1, n == 0 ? 1 : n); }
