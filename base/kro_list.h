// kro_list.h -- doubly linked list of opaque data words with cursor access and a
// stable sort; the dealloc and sort operations are exported by the server.
#pragma once

#include <cstdint>

#include "base/export.h"

struct Kro_Ll_Node {
  Kro_Ll_Node* next;
  Kro_Ll_Node* prev;
  void* data;  // opaque word, in practice a pointer the caller owns
};

struct Kro_Ll {
  int32_t count;
  Kro_Ll_Node* head;
  Kro_Ll_Node* tail;
  Kro_Ll_Node* cursor;  // last node visited by a positional access
  int32_t cursor_index;
  uint32_t flags;  // bit 0: set at creation and reset, cleared once two or more nodes exist
};

using Kro_Ll_Proc = void (*)(void* data);
// compare(x, y): positive places x before y, negative y before x, 0 keeps their order.
using Kro_Ll_Compare = int (*)(void* x, void* y);

// Empties the list (the record is reset first), calling proc on each former data word
// head to tail when proc is not null. A null list does nothing.
TX_EXPORT void Kro_Ll_Dealloc_Proc(Kro_Ll* list, Kro_Ll_Proc proc);
// Stable sort by compare (null: ascending by the data words as unsigned integers).
// Lists of fewer than 2 nodes are untouched; a sort while another runs leaves the list as is.
TX_EXPORT void Kro_Ll_Sort_Stable(Kro_Ll* list, Kro_Ll_Compare compare);

Kro_Ll* Kro_Ll_Create(void);
// New node behind the tail (cursor moves to it), or null when memory is exhausted.
Kro_Ll_Node* Kro_Ll_Append(Kro_Ll* list, void* data);
// New node in front of the head (cursor moves to it), or null.
Kro_Ll_Node* Kro_Ll_Prepend(Kro_Ll* list, void* data);
int32_t Kro_Ll_Count(const Kro_Ll* list);
// Data word at index, moving the cursor there; out of range gives 0 with the cursor on
// the head (index < 0) or the tail (index >= count).
void* Kro_Ll_Get(Kro_Ll* list, int32_t index);
void Kro_Ll_Destroy(Kro_Ll* list, Kro_Ll_Proc proc);
