// bpf_filter_text.h -- the capture filter expression of a download's host selection: host
// pairs and address ranges of an ip_filter, at most 25 terms, optionally also matched
// inside VLAN tags and negated for an excluding selection.
#pragma once

#include <string>
#include <vector>

#include "base/kro_buffer.h"
#include "common/services/record_codec.h"

// Most terms one expression holds; ranges come first when there are more.
constexpr int kBpfFilterMaxTerms = 25;
// Terms per expression when a selection larger than kBpfFilterMaxTerms is split (the filter
// compiler's time grows steeply with the number of terms).
constexpr int kBpfFilterSplitTerms = 10;

// Replaces buffer's contents by the expression for selection, terminated by a NUL byte that
// is part of the buffer's size. A null selection or one without pairs and ranges leaves the
// buffer empty (size 0: filter nothing). With vlan the expression X becomes
// "(X) or (vlan and (X))"; with exclude_data the whole Y becomes "(! (Y))". Returns 1, or -1
// when buffer is null or cannot grow (it is then left empty).
int bpf_filter_text(const ip_filter* selection, bool vlan, Kro_Buffer* buffer);

// For a selection of more than kBpfFilterMaxTerms terms: every pair and range, as expressions
// of at most kBpfFilterSplitTerms terms each (pairs first, then ranges, in list order), each in
// the VLAN form when vlan and none negated. A packet is selected when any of them matches, or,
// with exclude_data, when none does. Empty for a null selection or one that fits one
// expression (bpf_filter_text builds that).
std::vector<std::string> bpf_filter_split_texts(const ip_filter* selection, bool vlan);
