// Little-endian reads from a byte range, each bounds-checked: a read past the end fails, and every
// read after a failed one fails too, so a caller checks once after a run of reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace breakpad_symbols {

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  size_t position() const { return position_; }
  size_t remaining() const { return ok_ ? bytes_.size() - position_ : 0; }
  bool at_end() const { return remaining() == 0; }

  // Moves to `offset` from the start; fails past the end.
  bool Seek(size_t offset) {
    if (!ok_ || offset > bytes_.size()) return ok_ = false;
    position_ = offset;
    return true;
  }
  bool Skip(size_t count) { return count <= remaining() ? Seek(position_ + count) : (ok_ = false); }

  uint8_t U8() { return static_cast<uint8_t>(Unsigned(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Unsigned(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Unsigned(4)); }
  uint64_t U64() { return Unsigned(8); }
  uint64_t Unsigned(size_t size) {
    if (size > 8 || size > remaining()) {
      ok_ = false;
      return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[position_ + i])) << (8 * i);
    position_ += size;
    return value;
  }

  // LEB128; more than 64 bits of value is a failure.
  uint64_t Uleb() {
    uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const uint8_t byte = U8();
      if (!ok_ || shift >= 64) return ok_ = false, 0;
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
  }
  int64_t Sleb() {
    uint64_t value = 0;
    unsigned shift = 0;
    uint8_t byte = 0;
    do {
      byte = U8();
      if (!ok_ || shift >= 64) return ok_ = false, 0;
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      shift += 7;
    } while (byte & 0x80);
    if (shift < 64 && (byte & 0x40)) value |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(value);
  }

  // A NUL-terminated string; fails without its NUL.
  std::string_view CString() {
    if (!ok_) return {};
    const size_t end = bytes_.find('\0', position_);
    if (end == std::string_view::npos) return ok_ = false, std::string_view();
    const std::string_view text = bytes_.substr(position_, end - position_);
    position_ = end + 1;
    return text;
  }

  std::string_view Bytes(size_t count) {
    if (count > remaining()) return ok_ = false, std::string_view();
    const std::string_view part = bytes_.substr(position_, count);
    position_ += count;
    return part;
  }

 private:
  std::string_view bytes_;
  size_t position_ = 0;
  bool ok_ = true;
};

}  // namespace breakpad_symbols
