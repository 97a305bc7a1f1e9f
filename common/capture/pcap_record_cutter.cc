// pcap_record_cutter.cc -- record boundaries of a capture file arriving piece by piece.
#include "common/capture/pcap_record_cutter.h"

#include "common/capture/pcap_format.h"

// Once error_ is set, nothing more is kept: the bytes are dropped and false is returned.
bool pcap_record_cutter::append(const uint8_t* bytes, size_t count) {
  if (!error_.empty()) return false;
  buffer_.insert(buffer_.end(), bytes, bytes + count);
  return scan();
}

bool pcap_record_cutter::scan() {
  using namespace pcap_format;
  if (!header_seen_) {
    // Too few bytes for a file header only means more must arrive, so the scan reports success.
    if (buffer_.size() < kFileHeaderSize) return true;
    const uint8_t* h = buffer_.data();
    // Whichever byte order yields a known magic fixes how every later record length is read.
    const uint32_t le = get_le32(h + kFileMagicOffset), be = get_be32(h + kFileMagicOffset);
    if (le == kMagic || le == kMagicNanoseconds) {
      big_endian_ = false;
    } else if (be == kMagic || be == kMagicNanoseconds) {
      big_endian_ = true;
    } else {
      error_ = "the stream does not start with a capture file header";
      return false;
    }
    header_seen_ = true;
    // The header counts as whole, so the first take_whole hands it on with the records.
    whole_ = kFileHeaderSize;
  }
  while (buffer_.size() - whole_ >= kRecordHeaderSize) {
    const uint32_t captured = get32(buffer_.data() + whole_ + kRecordCapturedLengthOffset, big_endian_);
    // An impossible length means the stream is damaged, since no later bytes could complete that
    // record.
    if (captured > kMaxSnapLength) {
      error_ = "a record of " + std::to_string(captured) + " captured bytes (damaged stream)";
      return false;
    }
    const size_t size = kRecordHeaderSize + captured;
    // A captured length of 60 needs kRecordHeaderSize + 60 bytes; until they have all arrived,
    // whole_ stays at this record's start.
    if (buffer_.size() - whole_ < size) break;
    whole_ += size;
  }
  return true;
}

size_t pcap_record_cutter::take_whole(std::vector<uint8_t>* out) {
  out->assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(whole_));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(whole_));
  taken_ += whole_;
  // header_seen_ stays set, so later scans start at buffer offset 0 on a record boundary.
  whole_ = 0;
  return out->size();
}
