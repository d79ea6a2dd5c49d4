// Opens the Base64 text of a .vault's ciphertext: decodes it as the page's
// engine does (Uint8Array.fromBase64 with its default options) and deciphers
// it with OpenSSL's AES-GCM (EVP, 128, 192 or 256-bit keys, any IV length, no
// additional data), the last 16 decoded bytes being the tag. The plaintext it
// gives is unverified until finish() says the tag is right. Plain C++ over
// libcrypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/sealed_text.hpp"
#include "crypto/secret_bytes.hpp"
#include "shell/result.hpp"

namespace drevanto::crypto {

// Forgiving Base64, fed in pieces: ASCII white space (tab, LF, FF, CR, space)
// skipped anywhere, padding optional but "=" only at the end (one after three
// characters, two after two), a last group of one character refused, the
// unused bits of a last group not checked.
// Decodes whole groups of four alphabet characters from the start of `text`
// into `out` (room for text.size() / 4 * 3 bytes), up to the first group that
// holds white space, padding or a byte that is no Base64; gives the groups decoded.
std::size_t decode_plain_groups(std::span<const std::uint8_t> text, std::uint8_t* out);

class Base64Decoder {
 public:
  // Appends the bytes of whole groups; false once the text is not Base64.
  bool feed(std::span<const std::uint8_t> text, std::vector<std::uint8_t>& bytes);
  // The text ended: appends the last group's bytes; false when it is not Base64.
  bool finish(std::vector<std::uint8_t>& bytes);

 private:
  enum class State { Groups, SecondPad, Ended, Failed };
  void last_group(std::vector<std::uint8_t>& bytes);

  State state_ = State::Groups;
  std::uint8_t group_[4] = {};
  std::size_t count_ = 0;
};

// What a ciphertext turned out to be. Only Opened releases the plaintext.
enum class Opening { Going, Opened, NotBase64, ShorterThanTag, TagMismatch, CipherFailed };

class OpenedText {
 public:
  // The key is wiped once the cipher holds its own schedule; refuses keys of
  // other lengths and an empty IV with the create's texts.
  static shell::Result<std::unique_ptr<OpenedText>> start(SecretBytes key, const std::vector<std::uint8_t>& iv);
  ~OpenedText();
  OpenedText(const OpenedText&) = delete;
  OpenedText& operator=(const OpenedText&) = delete;

  // Base64 characters in order; appends the plaintext they give (all but the
  // last 16 bytes decoded so far). Going, or why the text will not open.
  Opening feed(std::span<const std::uint8_t> text, std::vector<std::uint8_t>& plain);
  // Bytes that decode_plain_groups gave for the next characters, which were
  // whole groups; only while no group is partly fed.
  Opening feed_decoded(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& plain);
  // The text ended: appends the rest of the plaintext and checks the tag.
  Opening finish(std::vector<std::uint8_t>& plain);

 private:
  struct Cipher;
  explicit OpenedText(std::unique_ptr<Cipher> cipher);
  bool update(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& plain);
  bool decipher(std::vector<std::uint8_t>& plain);

  std::unique_ptr<Cipher> cipher_;
  Base64Decoder decoder_;
  std::vector<std::uint8_t> decoded_;  // held back: the tag is among its last 16 bytes
};

}  // namespace drevanto::crypto
