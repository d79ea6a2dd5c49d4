// The scan of a .vault file's bytes, read once in order, so that the page never
// holds a large file as one text: the top-level structure is followed outside strings, and
// each string value of the top-level key "ciphertext" (the key read as JSON
// reads it) is left out of the text to parse and checked as JSON.parse checks
// a string. In the text it becomes the page's stand-in (the marker and its
// number, as JSON writes them) or, from its first fault on, the bytes the
// parser fails on and quotes. Its value, escapes undone, is a "slice" (a \u
// escape as UTF-8, a lone surrogate as U+FFFD; raw bytes as they are: a slice
// that is not ASCII is no Base64 anyway). A slice without escapes, which is
// every one this app writes, is a byte range of the file and is read there
// again; only from a slice's first escape on are its bytes staged apart: the
// range before it is copied, then its value goes to the sink as it is read.
// The text is bytes; the page decodes them as it reads UTF-8. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/result.hpp"

namespace drevanto::plugins {

// A top-level key is at most "ciphertext" with every character escaped (\uXXXX).
inline constexpr std::size_t kCiphertextKeyMaxBytes = 10 * 6;
// The parser's message about a fault in a string quotes at most six characters of it.
inline constexpr std::size_t kJsonFaultContextBytes = 6 * 4;

class VaultScan {
 public:
  // Takes a staged slice's next bytes; gives an error text when they cannot be kept.
  using Sink = std::function<std::optional<std::string>(std::span<const std::uint8_t>)>;
  // Stages the file's bytes [at, at + length) as a slice's next bytes.
  using FileCopy = std::function<std::optional<std::string>(std::uint64_t at, std::uint64_t length)>;

  struct Slice {
    bool in_file = true;            // its value is the file's bytes from file_offset on; else it is staged
    std::uint64_t file_offset = 0;  // where its value starts in the file
    std::uint64_t offset = 0;       // a staged slice's: where its bytes start among the staged bytes
    std::uint64_t length = 0;       // bytes of its value (as far as it is faultless)
    bool ascii = true;              // every byte of its value is below 0x80
    bool faulty = false;            // JSON.parse fails on it: its value is cut at the fault
  };

  // `stand_in` is the marker as JSON writes it within a string; the text may
  // grow to `max_text_bytes`, no more.
  VaultScan(std::string stand_in, std::size_t max_text_bytes, Sink sink, FileCopy copy);

  // The file's next bytes.
  shell::Result<void> feed(std::span<const std::uint8_t> bytes);
  // The file ended.
  shell::Result<void> finish();

  const std::string& text() const { return text_; }
  const std::vector<Slice>& slices() const { return slices_; }

 private:
  enum class Expect { Other, Key, Colon, Value };
  enum class StringKind { Other, Key, Ciphertext };
  struct Span {
    std::uint64_t fault = 0;  // where in the file
    bool faulty = false;
    std::string fault_text;    // the file's bytes from the fault on, as many as the parser quotes
    std::string escape_bytes;  // the escape being read, from its backslash
    std::uint32_t pending_high = 0;
  };

  StringKind string_starts();
  void structure_byte(std::uint8_t byte);
  void key_ends();
  // Inside the ciphertext string: the byte at `at`; false when it is to be read again.
  bool span_byte(std::uint8_t byte, std::uint64_t at);
  // The slice's value from here on is no longer the file's own bytes.
  shell::Result<void> stage_apart();
  void set_fault(std::uint64_t at, std::string bytes_so_far);
  void end_span();
  void value_byte(std::uint8_t byte);
  void value_unit(std::uint32_t unit);
  void value_code_point(std::uint32_t code_point);
  void flush_high();
  shell::Result<void> flush_value();
  shell::Result<void> check_text() const;

  const std::string stand_in_;
  const std::size_t max_text_bytes_;
  Sink sink_;
  FileCopy copy_;

  std::string text_;
  std::vector<Slice> slices_;
  std::uint64_t offset_ = 0;  // of the next byte in the file

  // The top-level structure, outside strings.
  std::int64_t depth_ = 0;
  bool top_is_object_ = false;
  Expect expect_ = Expect::Other;
  bool reading_key_ = false;
  std::string key_;
  bool key_too_long_ = false;
  bool key_is_ciphertext_ = false;

  // Inside strings.
  bool in_string_ = false;
  bool escaped_ = false;
  int hex_left_ = 0;
  std::uint32_t hex_value_ = 0;
  std::uint64_t escape_at_ = 0;  // where the last escape's backslash is
  std::optional<Span> span_;

  std::vector<std::uint8_t> value_;  // a staged slice's bytes not yet given to the sink
  std::uint64_t staged_end_ = 0;     // where the next staged slice starts
};

}  // namespace drevanto::plugins
