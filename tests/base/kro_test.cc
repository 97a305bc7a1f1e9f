// kro_test.cc -- growable buffer growth steps and the list's cursor access and stable sort.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/kro_buffer.h"
#include "base/kro_list.h"

namespace {

// From empty, an append of 100 bytes gives 100 * 3 / 2 + 0 = 150. Later appends grow either to
// capacity * 3 / 2 or to need * 3 / 2 + size, depending on whether half the capacity exceeds the
// need; buffer c below exercises the second branch.
TEST(KroBuffer, GrowsByHalfOrByNeed) {
  Kro_Buffer* b = Kro_Buffer_Create();
  ASSERT_NE(b, nullptr);
  // An append of zero bytes still reports 1 but allocates nothing: capacity stays 0 and data stays
  // null.
  EXPECT_EQ(Kro_Buffer_Append(b, "", 0), 1);
  EXPECT_EQ(b->capacity, 0u);
  EXPECT_EQ(b->data, nullptr);

  std::vector<uint8_t> bytes(300);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Kro_Buffer_Append(b, bytes.data(), 100), 1);
  EXPECT_EQ(b->capacity, 150u);
  EXPECT_EQ(Kro_Buffer_Append(b, bytes.data() + 100, 50), 1);
  EXPECT_EQ(b->capacity, 150u);  // exactly full, no growth

  // A second buffer is filled to exactly 150 in two appends, so its next append of 100 meets a
  // need above half its capacity.
  Kro_Buffer* c = Kro_Buffer_Create();
  Kro_Buffer_Append(c, bytes.data(), 100);
  Kro_Buffer_Append(c, bytes.data(), 50);  // full at 150
  EXPECT_EQ(Kro_Buffer_Append(c, bytes.data(), 100), 1);
  EXPECT_EQ(c->capacity, 300u);  // half (75) is not above the need: need * 3 / 2 + size

  EXPECT_EQ(Kro_Buffer_Append(b, bytes.data() + 150, 50), 1);
  EXPECT_EQ(b->capacity, 225u);  // half (75) exceeds the need: capacity * 3 / 2
  EXPECT_EQ(Kro_Buffer_Size_Get(b), 200u);
  EXPECT_EQ(std::memcmp(Kro_Buffer_Data_Get(b), bytes.data(), 200), 0);

  // Clear only resets the size; the 225-byte allocation is kept for reuse.
  Kro_Buffer_Clear(b);
  EXPECT_EQ(Kro_Buffer_Size_Get(b), 0u);
  EXPECT_EQ(b->capacity, 225u);
  Kro_Buffer_Destroy(b);
  Kro_Buffer_Destroy(c);
}

TEST(KroBuffer, ReserveIsOnlyAHint) {
  Kro_Buffer* b = Kro_Buffer_Create();
  // 10 bytes from empty give 10 * 3 / 2 = 15.
  Kro_Buffer_Append(b, "abcdefghij", 10);  // capacity 15
  uint32_t cap = b->capacity;
  // Reserving the current capacity changes neither capacity nor contents.
  EXPECT_EQ(Kro_Buffer_Reserve(b, cap), 1);
  EXPECT_EQ(b->capacity, cap);
  EXPECT_EQ(Kro_Buffer_Size_Get(b), 10u);
  EXPECT_EQ(Kro_Buffer_Reserve(b, 1000), 1);
  // The test only requires at least 1000 minus the old capacity, so the exact amount the buffer
  // adds is left open; the first 10 bytes must survive any reallocation.
  EXPECT_GE(b->capacity, 1000u - cap);
  EXPECT_EQ(std::memcmp(Kro_Buffer_Data_Get(b), "abcdefghij", 10), 0);
  Kro_Buffer_Destroy(b);
  // Both release functions are given null; the test only requires that they return.
  Kro_Unimem_Free(nullptr);
  Kro_Poolmem_Dealloc(nullptr);
}

// Packs an integer into the data slot, so list contents can be compared as numbers without
// allocating anything.
void* word(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Walks head to tail by next links alone, without the cursor, collecting each node's data as an
// integer.
std::vector<uintptr_t> words(Kro_Ll* list) {
  std::vector<uintptr_t> out;
  for (Kro_Ll_Node* n = list->head; n; n = n->next) out.push_back(reinterpret_cast<uintptr_t>(n->data));
  return out;
}

// Bit 0 of flags is set on a new list, cleared once Prepend has run, and Dealloc_Proc leaves flags
// at exactly 1.
TEST(KroList, PositionalAccessMovesTheCursor) {
  Kro_Ll* list = Kro_Ll_Create();
  EXPECT_EQ(list->flags & 1u, 1u);
  for (uintptr_t i = 0; i < 20; i++) Kro_Ll_Append(list, word(100 + i));
  Kro_Ll_Prepend(list, word(99));
  EXPECT_EQ(list->flags & 1u, 0u);
  EXPECT_EQ(Kro_Ll_Count(list), 21);
  // Every index, in an order that exercises steps from head, cursor and tail.
  for (int32_t i : {0, 20, 10, 11, 9, 3, 18, 1, 19, 5}) {
    // 99 was prepended before 100 to 119, so index i holds 99 + i, and every successful Get leaves
    // cursor_index at i.
    EXPECT_EQ(Kro_Ll_Get(list, i), word(99 + static_cast<uintptr_t>(i))) << i;
    EXPECT_EQ(list->cursor_index, i);
  }
  // Out-of-range indexes return null but still move the cursor: -1 to the head, 21 (one past the
  // last) to the tail.
  EXPECT_EQ(Kro_Ll_Get(list, -1), nullptr);
  EXPECT_EQ(list->cursor, list->head);
  EXPECT_EQ(Kro_Ll_Get(list, 21), nullptr);
  EXPECT_EQ(list->cursor, list->tail);
  EXPECT_EQ(Kro_Ll_Count(nullptr), 0);

  int freed = 0;
  // The counter is static so that the lambda needs no capture and converts to a plain function
  // pointer; it runs once per element, 21 times.
  static int* counter;
  counter = &freed;
  Kro_Ll_Dealloc_Proc(list, [](void*) { (*counter)++; });
  EXPECT_EQ(freed, 21);
  EXPECT_EQ(Kro_Ll_Count(list), 0);
  EXPECT_EQ(list->head, nullptr);
  EXPECT_EQ(list->flags, 1u);
  Kro_Ll_Destroy(list, nullptr);
}

// key is what the comparator orders by; id is the item's original position, used to check
// stability.
struct Keyed {
  int key;
  int id;
};

TEST(KroList, SortIsStable) {
  Kro_Ll* list = Kro_Ll_Create();
  for (uintptr_t v : {3, 1, 2, 1}) Kro_Ll_Append(list, word(v));
  // With no comparator, 3, 1, 2, 1 come out ascending; the cursor is reset to the head and both
  // ends are properly terminated.
  Kro_Ll_Sort_Stable(list, nullptr);
  EXPECT_EQ(words(list), (std::vector<uintptr_t>{1, 1, 2, 3}));
  EXPECT_EQ(list->cursor, list->head);
  EXPECT_EQ(list->head->prev, nullptr);
  EXPECT_EQ(list->tail->next, nullptr);
  Kro_Ll_Destroy(list, nullptr);

  // Equal keys keep their order before sorting, both below and above the fixed area.
  for (int n : {7, 12000}) {
    std::vector<Keyed> items(static_cast<size_t>(n));
    Kro_Ll* l = Kro_Ll_Create();
    for (int i = 0; i < n; i++) {
      // Since 7919 is not a multiple of 5, keys cycle through all five values: i = 1 gives 4, i =
      // 2 gives 3.
      items[static_cast<size_t>(i)] = Keyed{(i * 7919) % 5, i};
      Kro_Ll_Append(l, &items[static_cast<size_t>(i)]);
    }
    // Descending by key: a positive result places x before y.
    Kro_Ll_Sort_Stable(l, [](void* x, void* y) {
      int a = static_cast<Keyed*>(x)->key, b = static_cast<Keyed*>(y)->key;
      return a > b ? 1 : (a < b ? -1 : 0);
    });
    const Keyed* prev = nullptr;
    int count = 0;
    // Keys must never rise along the list, and among equal keys the ids must rise, which is the
    // stability check.
    for (Kro_Ll_Node* node = l->head; node; node = node->next, count++) {
      auto* k = static_cast<Keyed*>(node->data);
      if (prev) {
        ASSERT_GE(prev->key, k->key);
        if (prev->key == k->key) {
          ASSERT_LT(prev->id, k->id);
        }
      }
      prev = k;
    }
    EXPECT_EQ(count, n);
    // The tail must be the last node reachable from the head, so the sort must have rewired tail
    // as well.
    EXPECT_EQ(l->tail, [&] { Kro_Ll_Node* t = l->head; while (t->next) t = t->next; return t; }());
    Kro_Ll_Destroy(l, nullptr);
  }
}

// Sorting an empty list leaves head null, and sorting one element keeps the same node as head.
TEST(KroList, ShortListsAreNotTouched) {
  Kro_Ll* list = Kro_Ll_Create();
  Kro_Ll_Sort_Stable(list, nullptr);
  EXPECT_EQ(list->head, nullptr);
  Kro_Ll_Append(list, word(5));
  // Returns null for -1 but parks the cursor at the head before the sort.
  Kro_Ll_Get(list, -1);
  Kro_Ll_Node* only = list->head;
  Kro_Ll_Sort_Stable(list, nullptr);
  EXPECT_EQ(list->head, only);
  Kro_Ll_Destroy(list, nullptr);
}

}  // namespace
