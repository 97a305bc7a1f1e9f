// kro_list.cc -- doubly linked list with cursor-based positional access and a stable
// sort that needs no heap allocation below 10000 nodes.
#include "base/kro_list.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

namespace {

struct Sort_Pair {
  int32_t position;
  Kro_Ll_Node* node;
};

constexpr int32_t kFixedPairs = 10000;
// This one static array is shared by every list; sort_hook_taken lets only one sort at a time use
// it.
Sort_Pair fixed_pairs[kFixedPairs];
std::atomic<bool> sort_hook_taken{false};

// Orders by pointer value, so data at the lower address ends up first. For example, 0x10 goes
// before 0x20 because default_compare(0x20, 0x10) is -1.
int default_compare(void* x, void* y) {
  auto a = reinterpret_cast<uintptr_t>(x);
  auto b = reinterpret_cast<uintptr_t>(y);
  if (a < b) return 1;
  if (a > b) return -1;
  return 0;
}

// Bit 0 of flags is set on a new or emptied list and cleared by the first insert that leaves two
// or more nodes; nothing shown sets it again while nodes remain.
void note_insert(Kro_Ll* list) {
  if (list->count >= 2) list->flags &= ~1u;
}

}  // namespace

Kro_Ll* Kro_Ll_Create(void) {
  auto* list = static_cast<Kro_Ll*>(std::calloc(1, sizeof(Kro_Ll)));
  if (list != nullptr) list->flags = 1;
  return list;
}

Kro_Ll_Node* Kro_Ll_Append(Kro_Ll* list, void* data) {
  if (list == nullptr) return nullptr;
  auto* node = static_cast<Kro_Ll_Node*>(std::calloc(1, sizeof(Kro_Ll_Node)));
  if (node == nullptr) return nullptr;
  node->data = data;
  node->prev = list->tail;
  if (list->tail != nullptr) list->tail->next = node;
  else list->head = node;
  list->tail = node;
  list->count++;
  // Each insert moves the cursor to the new node, so cursor_index stays right; after a prepend
  // every older index has shifted by one.
  list->cursor = node;
  list->cursor_index = list->count - 1;
  note_insert(list);
  return node;
}

Kro_Ll_Node* Kro_Ll_Prepend(Kro_Ll* list, void* data) {
  if (list == nullptr) return nullptr;
  auto* node = static_cast<Kro_Ll_Node*>(std::calloc(1, sizeof(Kro_Ll_Node)));
  if (node == nullptr) return nullptr;
  node->data = data;
  node->next = list->head;
  if (list->head != nullptr) list->head->prev = node;
  else list->tail = node;
  list->head = node;
  list->count++;
  list->cursor = node;
  list->cursor_index = 0;
  note_insert(list);
  return node;
}

int32_t Kro_Ll_Count(const Kro_Ll* list) { return list ? list->count : 0; }

void* Kro_Ll_Get(Kro_Ll* list, int32_t index) {
  if (list == nullptr || list->count == 0) return nullptr;
  // An out-of-range index returns null but still parks the cursor at the nearer end: the head for
  // a negative index, the tail for one too large.
  if (index < 0) {
    list->cursor = list->head;
    list->cursor_index = 0;
    return nullptr;
  }
  if (index >= list->count) {
    list->cursor = list->tail;
    list->cursor_index = list->count - 1;
    return nullptr;
  }
  if (list->cursor == nullptr) {
    list->cursor = list->head;
    list->cursor_index = 0;
  }
  Kro_Ll_Node* node;
  int32_t at;
  int32_t from_cursor = index - list->cursor_index;
  int32_t dist_cursor = from_cursor < 0 ? -from_cursor : from_cursor;
  int32_t dist_tail = list->count - 1 - index;
  // Walks from the cursor when it is one step away or no farther than both ends, else from the
  // nearer end. With count 10, the cursor at 2 and index 8, the cursor is 6 away and the tail 1,
  // so the walk starts at the tail and steps back once.
  if (dist_cursor <= 1 || (dist_cursor <= index && dist_cursor <= dist_tail)) {
    node = list->cursor;
    at = list->cursor_index;
  } else if (index <= dist_tail) {
    node = list->head;
    at = 0;
  } else {
    node = list->tail;
    at = list->count - 1;
  }
  while (at < index) {
    node = node->next;
    at++;
  }
  while (at > index) {
    node = node->prev;
    at--;
  }
  list->cursor = node;
  list->cursor_index = index;
  return node->data;
}

void Kro_Ll_Dealloc_Proc(Kro_Ll* list, Kro_Ll_Proc proc) {
  if (list == nullptr) return;
  Kro_Ll_Node* node = list->head;
  // The list is emptied before proc runs, and each node is freed only after proc has seen its
  // data, from head to tail.
  list->count = 0;
  list->head = list->tail = list->cursor = nullptr;
  list->cursor_index = 0;
  list->flags = 1;
  while (node != nullptr) {
    Kro_Ll_Node* next = node->next;
    if (proc != nullptr) proc(node->data);
    std::free(node);
    node = next;
  }
}

void Kro_Ll_Destroy(Kro_Ll* list, Kro_Ll_Proc proc) {
  if (list == nullptr) return;
  Kro_Ll_Dealloc_Proc(list, proc);
  std::free(list);
}

void Kro_Ll_Sort_Stable(Kro_Ll* list, Kro_Ll_Compare compare) {
  if (list == nullptr || list->count < 2) return;
  bool expected = false;
  // A sort started while another is running returns at once and leaves its list in its old order.
  if (!sort_hook_taken.compare_exchange_strong(expected, true)) return;

  std::vector<Sort_Pair> heap_pairs;
  Sort_Pair* pairs = fixed_pairs;
  if (list->count >= kFixedPairs) {
    heap_pairs.resize(static_cast<size_t>(list->count));
    pairs = heap_pairs.data();
  }
  int32_t n = 0;
  // The n < count test keeps the fill inside the array even if the links hold more nodes than
  // count says.
  for (Kro_Ll_Node* node = list->head; node != nullptr && n < list->count; node = node->next)
    pairs[n++] = Sort_Pair{n, node};

  Kro_Ll_Compare cmp = compare ? compare : default_compare;
  // A merge sort stays within the array even when a caller's comparison is inconsistent.
  std::stable_sort(pairs, pairs + n, [cmp](const Sort_Pair& a, const Sort_Pair& b) {
    // x goes before y when compare(y, x) is negative; equal results keep insertion order through
    // position.
    int c = cmp(b.node->data, a.node->data);
    if (c != 0) return c < 0;
    return a.position < b.position;
  });

  for (int32_t i = 0; i < n; i++) {
    pairs[i].node->prev = i > 0 ? pairs[i - 1].node : nullptr;
    pairs[i].node->next = i + 1 < n ? pairs[i + 1].node : nullptr;
  }
  list->head = pairs[0].node;
  list->tail = pairs[n - 1].node;
  // Every index has changed, so the cursor restarts at the head.
  list->cursor = list->head;
  list->cursor_index = 0;
  sort_hook_taken.store(false);
}
