// Writes a file's AES-GCM ciphertext and tag as Base64 text between two given
// texts: `before` + Base64(ciphertext || tag) + `after`, the bytes of a .vault
// file whose JSON stands around its ciphertext string. The cipher is OpenSSL's
// (EVP, 128, 192 or 256-bit keys, any IV length, a 16-byte tag, no additional
// data), as WebCrypto's AES-GCM gives the same bytes for the same key and IV.
//
// Reading and enciphering run on the calling thread while a few others encode
// the chunks before and write each at its place in the file, so the slowest
// of the two sets the pace. Plain C++ over libcrypto, no GLib.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/secret_bytes.hpp"
#include "shell/result.hpp"

namespace drevanto::crypto {

inline constexpr std::size_t kGcmTagBytes = 16;
// A multiple of 3, so that each chunk's Base64 ends on a whole group and the
// chunks' texts join into the text of the whole, and of 16 (whole AES blocks).
inline constexpr std::size_t kSealChunkBytes = std::size_t(3) << 20;
// Chunks waiting for a writer, and writers: Base64 is about half as fast as the cipher.
inline constexpr std::size_t kSealChunksInFlight = 3;
inline constexpr std::size_t kSealWriters = 3;

// The plaintext, read once from its start, in order.
class PlainSource {
 public:
  virtual ~PlainSource() = default;
  // Fills the front of `buffer`; gives 0 at the end, or nothing with `error`
  // set when the bytes cannot be read.
  virtual std::optional<std::size_t> read(std::span<std::uint8_t> buffer, std::string& error) = 0;
};

struct SealRequest {
  SecretBytes key;               // 16, 24 or 32 bytes; wiped when the request goes
  std::vector<std::uint8_t> iv;  // at least one byte
  std::string before;
  std::string after;
};

// How far a seal is: plaintext bytes enciphered, text bytes written. Read from any thread.
struct SealProgress {
  std::atomic<std::uint64_t> sealed{0};
  std::atomic<std::uint64_t> written{0};
};

struct SealOptions {
  std::size_t chunk_bytes = kSealChunkBytes;  // a multiple of 48
  std::size_t chunks_in_flight = kSealChunksInFlight;
  std::size_t writers = kSealWriters;
  bool start_writeback = false;  // ask the disk to write each chunk at once (a file to be flushed later)
  SealProgress* progress = nullptr;
  const std::atomic<bool>* stop = nullptr;  // set: the seal ends with kSealStopped
  std::function<void()> chunk_sealed;       // after each chunk is enciphered, on the reading thread
};

inline constexpr std::string_view kSealStopped = "the encryption was stopped";

// Checks the key and IV lengths; the error text says what is wrong.
shell::Result<void> check_seal_request(const SealRequest& request);

// The length of Base64 text for `bytes` bytes, with padding.
std::uint64_t base64_length(std::uint64_t bytes);

// Writes the sealed text from the current position of `fd` on (a file or a
// device that takes writes at an offset; every byte, or the error text of the
// first failure: the source's, the cipher's, or the write's).
// The request, and with it the key, is wiped before this returns; the cipher's
// own key schedule goes with its context.
shell::Result<void> write_sealed_text(int fd, SealRequest request, PlainSource& source,
                                      const SealOptions& options = {});

}  // namespace drevanto::crypto
