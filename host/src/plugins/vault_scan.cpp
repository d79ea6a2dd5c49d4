/*
 * Reads a .vault file's bytes once, in order, and builds a text for the page to parse while taking
 * out each string value of the top-level "ciphertext" key. Outside strings, structure_byte and
 * string_starts follow the depth and what is expected next. Key bytes are kept raw so that
 * reads_as_ciphertext can undo their escapes. A ciphertext string's bytes take a fast
 * word-at-a-time path, or go byte by byte through span_byte, which decodes escapes to UTF-8 and
 * records the first fault. Call feed for each chunk and then finish once; each call checks the
 * text's size.
 */
#include "plugins/vault_scan.hpp"

#include <array>
#include <cstring>
#include <string_view>

namespace drevanto::plugins {

namespace {

using Done = shell::Result<void>;

constexpr std::uint8_t kQuote = 0x22;
constexpr std::uint8_t kBackslash = 0x5c;
// A slice's bytes go to the sink in pieces of about this size.
constexpr std::size_t kValuePieceBytes = std::size_t(1) << 20;
constexpr std::string_view kCiphertextKey = "ciphertext";

// The bytes a plain run of a string's content stops at: a quote, a backslash, a control byte.
constexpr std::array<bool, 256> kEndsPlainRun = [] {
  std::array<bool, 256> ends{};
  // A raw control byte inside a JSON string is a fault, so it must leave the fast run.
  for (std::size_t byte = 0; byte < 0x20; ++byte) ends[byte] = true;
  ends[kQuote] = true;
  ends[kBackslash] = true;
  return ends;
}();

// Multiplying kLowBits by a byte repeats that byte in all eight lanes; kHighBits picks each lane's
// top bit.
constexpr std::uint64_t kLowBits = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

// Whether a word of eight bytes holds one that ends a plain run (below 0x20, a quote
// or a backslash): the has-less-than and has-zero-byte tricks, exact for presence.
bool ends_plain_run(std::uint64_t word) {
  // Nonzero exactly when some byte of x is zero. XOR with a repeated quote or backslash turns a
  // matching byte into zero.
  const auto has_zero = [](std::uint64_t x) { return (x - kLowBits) & ~x & kHighBits; };
  // Subtracting 0x20 from each lane borrows into the top bit only for bytes below 0x20. The ~word
  // mask keeps bytes of 0x80 and above, such as UTF-8, from counting.
  const std::uint64_t below_space = (word - kLowBits * 0x20) & ~word & kHighBits;
  return (below_space | has_zero(word ^ (kLowBits * kQuote)) | has_zero(word ^ (kLowBits * kBackslash))) != 0;
}

bool json_whitespace(std::uint8_t byte) { return byte == 0x20 || byte == 0x09 || byte == 0x0a || byte == 0x0d; }

int hex_digit(std::uint8_t byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  // OR with 0x20 folds uppercase to lowercase: 'C' (0x43) becomes 'c' (0x63) and gives 12.
  const int lower = byte | 0x20;
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// What a short escape (\" \\ \/ \b \f \n \r \t) stands for, or -1.
int short_escape(std::uint8_t byte) {
  switch (byte) {
    case '"':
    case '\\':
    case '/':
      return byte;
    case 'b':
      return 0x08;
    case 'f':
      return 0x0c;
    case 'n':
      return 0x0a;
    case 'r':
      return 0x0d;
    case 't':
      return 0x09;
    default:
      return -1;
  }
}

// Whether a key's raw JSON content reads as "ciphertext": each character as
// itself or as \uXXXX (no short escape stands for one of its letters).
bool reads_as_ciphertext(std::string_view raw) {
  std::size_t at = 0;
  for (const char wanted : kCiphertextKey) {
    if (at < raw.size() && raw[at] == wanted) {
      ++at;
      continue;
    }
    if (raw.size() - at < 6 || raw[at] != '\\' || raw[at + 1] != 'u') return false;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const int digit = hex_digit(static_cast<std::uint8_t>(raw[i]));
      if (digit < 0) return false;
      unit = unit * 16 + digit;
    }
    if (unit != wanted) return false;
    at += 6;
  }
  // Trailing bytes, as in "ciphertextX", make it another key.
  return at == raw.size();
}

}  // namespace

VaultScan::VaultScan(std::string stand_in, std::size_t max_text_bytes, Sink sink, FileCopy copy)
    : stand_in_(std::move(stand_in)), max_text_bytes_(max_text_bytes), sink_(std::move(sink)), copy_(std::move(copy)) {}

Done VaultScan::feed(std::span<const std::uint8_t> bytes) {
  const std::size_t count = bytes.size();
  for (std::size_t i = 0; i < count;) {
    const std::uint8_t byte = bytes[i];
    // Outside strings every byte goes to the text, the opening quote included.
    if (!in_string_) {
      text_.push_back(static_cast<char>(byte));
      if (byte == kQuote) {
        in_string_ = true;
        if (string_starts() == StringKind::Ciphertext) {
          Slice slice;
          // The value starts one byte past the quote; offset_ is bytes[0]'s place in the file.
          slice.file_offset = offset_ + i + 1;
          slices_.push_back(slice);
          span_.emplace();
        }
      } else {
        structure_byte(byte);
      }
      ++i;
      continue;
    }
    if (span_) {
      // The long run of a ciphertext: plain bytes up to the next quote, backslash or control byte.
      if (!escaped_ && hex_left_ == 0 && !span_->faulty) {
        std::size_t end = i;
        std::uint64_t seen = 0;  // the bits of every byte, for whether all are ASCII
        // Reads eight bytes at a time with memcpy, so alignment does not matter. It stops at the
        // first word that holds an ending byte, and the byte loop below finishes the run.
        for (std::uint64_t word = 0; end + 8 <= count; end += 8) {
          std::memcpy(&word, bytes.data() + end, 8);
          if (ends_plain_run(word)) break;
          seen |= word;
        }
        while (end < count && !kEndsPlainRun[bytes[end]]) seen |= bytes[end++];
        if (end > i) {
          flush_high();
          Slice& slice = slices_.back();
          // seen ORs every byte of the run; any top bit set means a byte is not ASCII.
          slice.ascii = slice.ascii && (seen & kHighBits) == 0;
          // A slice still in the file only grows its length; its bytes are read from the file
          // again later.
          if (!slice.in_file) {
            value_.insert(value_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                          bytes.begin() + static_cast<std::ptrdiff_t>(end));
          }
          slice.length += end - i;
          i = end;
          if (value_.size() >= kValuePieceBytes) {
            if (auto flushed = flush_value(); !flushed.ok()) return flushed;
          }
          continue;
        }
      }
      // The first escape of an in-file slice stages the range before it apart before span_byte
      // begins the escape, so decoded bytes follow the copied range.
      if (byte == kBackslash && !escaped_ && hex_left_ == 0 && !span_->faulty && slices_.back().in_file) {
        if (auto staged = stage_apart(); !staged.ok()) return staged;
      }
      // span_byte returns false for a byte it wants read again, and i then stays put.
      if (span_byte(byte, offset_ + i)) ++i;
      continue;
    }
    // Any other string: its bytes stay in the text; a top-level key's are read too.
    const auto key_byte = [&] {
      // Keys are collected only at the top level, capped at kCiphertextKeyMaxBytes. A longer key
      // is marked and can never match.
      if (!reading_key_ || key_too_long_) return;
      if (key_.size() < kCiphertextKeyMaxBytes) {
        key_.push_back(static_cast<char>(byte));
      } else {
        key_too_long_ = true;
      }
    };
    text_.push_back(static_cast<char>(byte));
    // A byte after a backslash, even a quote, never ends the string.
    if (escaped_) {
      escaped_ = false;
      key_byte();
    } else if (byte == kBackslash) {
      escaped_ = true;
      key_byte();
    } else if (byte == kQuote) {
      in_string_ = false;
      if (reading_key_) key_ends();
    } else {
      key_byte();
    }
    ++i;
  }
  // Positions inside a chunk are offset_ + i, so offset_ moves only after the whole chunk.
  offset_ += count;
  // The sink gets every staged byte by the end of each feed, and a text over the cap fails at
  // once.
  if (auto flushed = flush_value(); !flushed.ok()) return flushed;
  return check_text();
}

Done VaultScan::finish() {
  // A file that ends inside an escape of the ciphertext: there the parser fails.
  if (span_ && !span_->faulty && (escaped_ || hex_left_ > 0)) set_fault(escape_at_, span_->escape_bytes);
  if (span_) {
    // No closing quote follows, as none is in the file.
    if (!span_->faulty) flush_high();
    text_ += span_->faulty ? span_->fault_text : stand_in_ + std::to_string(slices_.size() - 1);
    span_.reset();
  }
  if (auto flushed = flush_value(); !flushed.ok()) return flushed;
  return check_text();
}

VaultScan::StringKind VaultScan::string_starts() {
  // Only strings directly inside the top-level container can be keys or ciphertext values.
  if (depth_ != 1) return StringKind::Other;
  if (expect_ == Expect::Key) {
    reading_key_ = true;
    key_.clear();
    key_too_long_ = false;
    expect_ = Expect::Colon;
    return StringKind::Key;
  }
  // Another string before the next comma finds expect_ as Other and is not taken as ciphertext.
  const auto kind = expect_ == Expect::Value && key_is_ciphertext_ ? StringKind::Ciphertext : StringKind::Other;
  expect_ = Expect::Other;
  return kind;
}

void VaultScan::structure_byte(std::uint8_t byte) {
  if (byte == '{' || byte == '[') {
    // Only the outermost opener decides whether the top is an object. An opener at depth 1 sets
    // expect_ to Other until the next comma there.
    if (depth_ == 0) top_is_object_ = byte == '{';
    expect_ = depth_ == 0 && top_is_object_ ? Expect::Key : Expect::Other;
    ++depth_;
  } else if (byte == '}' || byte == ']') {
    --depth_;
  } else if (depth_ == 1 && !json_whitespace(byte)) {
    if (byte == ',') {
      expect_ = top_is_object_ ? Expect::Key : Expect::Other;
    } else {
      // A colon moves to Value only right after a key. Any other byte, such as a number's digits,
      // makes expect_ Other.
      expect_ = byte == ':' && expect_ == Expect::Colon ? Expect::Value : Expect::Other;
    }
  }
}

void VaultScan::key_ends() {
  reading_key_ = false;
  key_is_ciphertext_ = !key_too_long_ && reads_as_ciphertext(key_);
}

bool VaultScan::span_byte(std::uint8_t byte, std::uint64_t at) {
  Span& span = *span_;
  const auto fault_byte = [&] {
    if (span.fault_text.size() < kJsonFaultContextBytes) span.fault_text.push_back(static_cast<char>(byte));
  };
  if (escaped_) {
    escaped_ = false;
    if (span.faulty) {
      fault_byte();
      return true;
    }
    span.escape_bytes.push_back(static_cast<char>(byte));
    if (byte == 'u') {
      hex_left_ = 4;
      hex_value_ = 0;
    } else if (const int stands_for = short_escape(byte); stands_for >= 0) {
      value_unit(static_cast<std::uint32_t>(stands_for));
    } else {
      set_fault(escape_at_, span.escape_bytes);
    }
    return true;
  }
  if (hex_left_ > 0) {
    const int digit = hex_digit(byte);
    if (digit < 0) {
      // This byte is read again as the string's own.
      hex_left_ = 0;
      set_fault(escape_at_, span.escape_bytes);
      return false;
    }
    span.escape_bytes.push_back(static_cast<char>(byte));
    hex_value_ = hex_value_ * 16 + static_cast<std::uint32_t>(digit);
    if (--hex_left_ == 0) value_unit(hex_value_);
    return true;
  }
  if (byte == kBackslash) {
    escaped_ = true;
    // escape_at_ keeps the backslash's place for a fault found later in the escape.
    escape_at_ = at;
    if (span.faulty) {
      fault_byte();
    } else {
      span.escape_bytes.assign(1, '\\');
    }
    return true;
  }
  if (byte == kQuote) {
    end_span();
    in_string_ = false;
    text_.push_back('"');  // the closing quote is kept
    return true;
  }
  // A raw control byte faults where it is; it then becomes the first byte of the fault text.
  if (!span.faulty && byte < 0x20) set_fault(at, {});
  if (span.faulty) {
    fault_byte();
  } else {
    value_byte(byte);
  }
  return true;
}

Done VaultScan::stage_apart() {
  // Pending bytes of an earlier slice reach the sink first, keeping staged bytes in order.
  if (auto flushed = flush_value(); !flushed.ok()) return flushed;
  Slice& slice = slices_.back();
  slice.in_file = false;
  // The slice's staged bytes begin where the previous staged slice ended. The copy puts the range
  // already counted in length there, and later bytes go through value_.
  slice.offset = staged_end_;
  if (slice.length > 0) {
    if (auto failure = copy_(slice.file_offset, slice.length)) return Done::failure(*failure);
  }
  return {};
}

void VaultScan::set_fault(std::uint64_t at, std::string bytes_so_far) {
  Span& span = *span_;
  span.faulty = true;
  span.fault = at;
  // A pending high surrogate is dropped, since the value is cut at the fault.
  span.pending_high = 0;
  if (bytes_so_far.size() > kJsonFaultContextBytes) bytes_so_far.resize(kJsonFaultContextBytes);
  span.fault_text = std::move(bytes_so_far);
  slices_.back().faulty = true;
}

void VaultScan::end_span() {
  if (!span_->faulty) flush_high();
  // Only a staged slice moves staged_end_; an in-file slice takes no staged bytes.
  if (!slices_.back().in_file) staged_end_ = slices_.back().offset + slices_.back().length;
  text_ += span_->faulty ? span_->fault_text : stand_in_ + std::to_string(slices_.size() - 1);
  span_.reset();
}

void VaultScan::value_byte(std::uint8_t byte) {
  // A high surrogate followed by a raw byte becomes U+FFFD before that byte.
  flush_high();
  Slice& slice = slices_.back();
  if (!slice.in_file) value_.push_back(byte);
  if (byte >= 0x80) slice.ascii = false;
  ++slice.length;
}

// A UTF-16 unit of an escape: a pair of surrogates is one code point; a lone
// one reads as U+FFFD, as the page's UTF-8 encoder writes it.
void VaultScan::value_unit(std::uint32_t unit) {
  const bool high = unit >= 0xd800 && unit <= 0xdbff;
  const bool low = unit >= 0xdc00 && unit <= 0xdfff;
  Span& span = *span_;
  if (span.pending_high && low) {
    const std::uint32_t code_point = 0x10000 + ((span.pending_high - 0xd800) << 10) + (unit - 0xdc00);
    span.pending_high = 0;
    value_code_point(code_point);
    return;
  }
  flush_high();
  if (high) {
    span.pending_high = unit;
  } else {
    value_code_point(low ? 0xfffd : unit);
  }
}

void VaultScan::value_code_point(std::uint32_t code_point) {
  std::uint8_t bytes[4];
  std::size_t count = 0;
  // Encodes the code point as UTF-8 in one to four bytes; for example, 0xfffd becomes EF BF BD.
  // Escapes alone reach here, and a slice's first backslash has already staged it apart, so the
  // bytes go to value_.
  if (code_point < 0x80) {
    bytes[count++] = static_cast<std::uint8_t>(code_point);
  } else if (code_point < 0x800) {
    bytes[count++] = static_cast<std::uint8_t>(0xc0 | (code_point >> 6));
    bytes[count++] = static_cast<std::uint8_t>(0x80 | (code_point & 0x3f));
  } else if (code_point < 0x10000) {
    bytes[count++] = static_cast<std::uint8_t>(0xe0 | (code_point >> 12));
    bytes[count++] = static_cast<std::uint8_t>(0x80 | ((code_point >> 6) & 0x3f));
    bytes[count++] = static_cast<std::uint8_t>(0x80 | (code_point & 0x3f));
  } else {
    bytes[count++] = static_cast<std::uint8_t>(0xf0 | (code_point >> 18));
    bytes[count++] = static_cast<std::uint8_t>(0x80 | ((code_point >> 12) & 0x3f));
    bytes[count++] = static_cast<std::uint8_t>(0x80 | ((code_point >> 6) & 0x3f));
    bytes[count++] = static_cast<std::uint8_t>(0x80 | (code_point & 0x3f));
  }
  value_.insert(value_.end(), bytes, bytes + count);
  Slice& slice = slices_.back();
  if (code_point >= 0x80) slice.ascii = false;
  slice.length += count;
}

void VaultScan::flush_high() {
  if (!span_ || !span_->pending_high) return;
  span_->pending_high = 0;
  value_code_point(0xfffd);
}

Done VaultScan::flush_value() {
  if (value_.empty()) return {};
  auto failure = sink_(value_);
  // value_ is cleared even when the sink fails.
  value_.clear();
  if (failure) return Done::failure(*failure);
  return {};
}

Done VaultScan::check_text() const {
  if (text_.size() <= max_text_bytes_) return {};
  // The cap is shown in MiB, so a 64 MiB cap reads "64 MiB".
  return Done::failure("this .vault file holds more than " + std::to_string(max_text_bytes_ >> 20) +
                       " MiB of text besides its ciphertext: it is not one this app made");
}

}  // namespace drevanto::plugins
