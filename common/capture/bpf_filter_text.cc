// bpf_filter_text.cc -- builds the capture filter expression of a host selection: pair
// terms by host address, range terms by comparing the IPv4 source and destination words
// (bytes 12 and 16 of the IPv4 header) against the range ends; a selection too large for one
// expression is split into several.
#include "common/capture/bpf_filter_text.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/services/rotating_log.h"
#include "common/services/text.h"

namespace {

// Rough size of one term, used only to reserve the text up front; a longer term just lets the
// string grow.
constexpr uint32_t kReservePerTerm = 120;

// Takes up to limit non-null data pointers in list order. Null nodes are skipped and not counted,
// a null list gives nothing, and a limit of 0 or less gives nothing.
std::vector<const trpc_address_pair*> first_elements(const Kro_Ll* list, int limit) {
  std::vector<const trpc_address_pair*> out;
  for (const Kro_Ll_Node* node = list ? list->head : nullptr;
       node != nullptr && static_cast<int>(out.size()) < limit; node = node->next) {
    if (node->data != nullptr) out.push_back(static_cast<const trpc_address_pair*>(node->data));
  }
  return out;
}

// Counts only nodes with data, the same ones first_elements returns, so a count can be used
// directly as its limit.
int count_elements(const Kro_Ll* list) {
  int n = 0;
  for (const Kro_Ll_Node* node = list ? list->head : nullptr; node != nullptr; node = node->next) {
    if (node->data != nullptr) n++;
  }
  return n;
}

std::string host_term(uint32_t address) {
  const std::string text = trpc_address_text(address);
  return trpc_format("(src host %s) or (dst host %s)", text.c_str(), text.c_str());
}

// Equal ends collapse to a single host term. Otherwise it matches traffic between the two
// addresses in either direction.
std::string pair_term(const trpc_address_pair& pair) {
  if (pair.first == pair.second) return host_term(pair.first);
  const std::string a = trpc_address_text(pair.first);
  const std::string b = trpc_address_text(pair.second);
  return trpc_format("((src host %s and dst host %s) or (dst host %s and src host %s))", a.c_str(),
                     b.c_str(), a.c_str(), b.c_str());
}

// Most significant byte first, always eight hex digits: the value 0x0A000001 becomes "0x0a000001",
// ready to compare with a four-byte load from the IPv4 header.
std::string hex_address(uint32_t address) {
  return trpc_format("0x%02x%02x%02x%02x", address >> 24, (address >> 16) & 0xff,
                     (address >> 8) & 0xff, address & 0xff);
}

// The ends may come in either order; min and max put the lower first. The range is inclusive and
// is tested against both the source and the destination word.
std::string range_term(const trpc_address_pair& range) {
  if (range.first == range.second) return host_term(range.first);
  const std::string low = hex_address(std::min(range.first, range.second));
  const std::string high = hex_address(std::max(range.first, range.second));
  return trpc_format("((%s <= ip[12:4] and ip[12:4] <= %s) or (%s <= ip[16:4] and ip[16:4] <= %s))",
                     low.c_str(), high.c_str(), low.c_str(), high.c_str());
}

}  // namespace

int bpf_filter_text(const ip_filter* selection, bool vlan, Kro_Buffer* buffer) {
  if (buffer == nullptr) return -1;
  Kro_Buffer_Clear(buffer);
  if (selection == nullptr) return 1;
  int pairs = count_elements(selection->pairs);
  int ranges = count_elements(selection->ranges);
  if (pairs + ranges == 0) return 1;
  // When there are too many terms, ranges are kept first and pairs fill what is left. For example,
  // 30 pairs and 5 ranges keep all 5 ranges and 20 pairs, while 3 pairs and 40 ranges keep 25
  // ranges and no pairs.
  if (pairs + ranges > kBpfFilterMaxTerms) {
    ranges = std::min(ranges, kBpfFilterMaxTerms);
    pairs = kBpfFilterMaxTerms - ranges;
  }

  std::string text;
  text.reserve(static_cast<size_t>(pairs + ranges) * kReservePerTerm);
  const auto add = [&text](const std::string& term) {
    if (!text.empty()) text += " or ";
    text += term;
  };
  for (const trpc_address_pair* pair : first_elements(selection->pairs, pairs))
    add(pair_term(*pair));
  for (const trpc_address_pair* range : first_elements(selection->ranges, ranges))
    add(range_term(*range));
  // The VLAN form repeats the whole text, so the expression roughly doubles in length.
  if (vlan) text = "(" + text + ") or (vlan and (" + text + "))";
  // Negation is applied after the VLAN wrap, so it excludes tagged and untagged matches alike.
  if (selection->exclude_data) text = "(! (" + text + "))";

  // The text with its terminator.
  if (Kro_Buffer_Reserve(buffer, static_cast<uint32_t>(text.size() + 1)) != 1 ||
      Kro_Buffer_Append(buffer, text.c_str(), static_cast<uint32_t>(text.size() + 1)) != 1) {
    // Clearing restores the documented empty state, so a failed build never leaves part of an
    // expression behind.
    Kro_Buffer_Clear(buffer);
    trpc_log_verbose("unable to build the bpf filter text (%zu bytes)", text.size() + 1);
    return -1;
  }
  trpc_log_verbose("DBG: bpf filter str = [%s]", text.c_str());
  return 1;
}

std::vector<std::string> bpf_filter_split_texts(const ip_filter* selection, bool vlan) {
  std::vector<std::string> texts;
  if (selection == nullptr) return texts;
  const int pairs = count_elements(selection->pairs);
  const int ranges = count_elements(selection->ranges);
  // An empty result tells the caller that one expression from bpf_filter_text is enough.
  if (pairs + ranges <= kBpfFilterMaxTerms) return texts;
  std::vector<std::string> terms;
  terms.reserve(static_cast<size_t>(pairs + ranges));
  for (const trpc_address_pair* pair : first_elements(selection->pairs, pairs))
    terms.push_back(pair_term(*pair));
  for (const trpc_address_pair* range : first_elements(selection->ranges, ranges))
    terms.push_back(range_term(*range));
  // Terms are cut into consecutive chunks, so 27 terms give chunks of 10, 10 and 7, which makes
  // three expressions.
  for (size_t first = 0; first < terms.size(); first += kBpfFilterSplitTerms) {
    std::string text;
    const size_t end = std::min(terms.size(), first + kBpfFilterSplitTerms);
    for (size_t i = first; i < end; i++) {
      if (!text.empty()) text += " or ";
      text += terms[i];
    }
    // Each chunk is wrapped on its own. None is negated, because exclusion is applied when the
    // caller combines the results.
    if (vlan) text = "(" + text + ") or (vlan and (" + text + "))";
    texts.push_back(std::move(text));
  }
  trpc_log_verbose("DBG: bpf filter of %d terms split into %zu expressions", pairs + ranges,
                   texts.size());
  return texts;
}
