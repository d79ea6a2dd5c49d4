/*
 * Decrypts AES-GCM ciphertext that arrives in pieces, either as Base64 text through feed or as raw
 * bytes through feed_decoded. The Base64Decoder appends bytes to decoded_, and decipher passes all
 * but the last 16 through the cipher, since those may be the tag. The order is start, any number
 * of feeds, then finish, which decodes the tail, sets the tag and checks it. Plaintext is appended
 * before the tag is checked, so it is authentic only once finish returns Opened.
 */
#include "crypto/opened_text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "crypto/aes_gcm.hpp"

namespace drevanto::crypto {

namespace {

// The value of each byte as a Base64 character: 0-63, kWhiteSpace, kPad, or
// kNotBase64 for any other byte.
constexpr std::uint8_t kWhiteSpace = 64;
// Every special value has bit 6 or 7 set (64 is 0x40, 65 is 0x41), so the 0xc0 mask in
// decode_plain_groups catches all three.
constexpr std::uint8_t kPad = 65;
constexpr std::uint8_t kNotBase64 = 0xff;
// Built at compile time.
constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotBase64);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<std::uint8_t>(alphabet[i])] = std::uint8_t(i);
  values['='] = kPad;
  for (const char blank : {'\t', '\n', '\f', '\r', ' '}) values[static_cast<std::uint8_t>(blank)] = kWhiteSpace;
  return values;
}();

}  // namespace

// Decodes whole four-character groups until the first one holding any character outside the
// alphabet, and returns how many were decoded; out needs three bytes per group. Values 19, 22, 5,
// 46 give bytes 77, 97, 110.
std::size_t decode_plain_groups(std::span<const std::uint8_t> text, std::uint8_t* out) {
  const std::size_t groups = text.size() / 4;
  const std::uint8_t* in = text.data();
  std::size_t done = 0;
  for (; done < groups; ++done, in += 4, out += 3) {
    const std::uint8_t a = kBase64Values[in[0]];
    const std::uint8_t b = kBase64Values[in[1]];
    const std::uint8_t c = kBase64Values[in[2]];
    const std::uint8_t d = kBase64Values[in[3]];
    if ((a | b | c | d) & 0xc0) break;  // white space, padding or no Base64
    out[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
    out[1] = static_cast<std::uint8_t>(b << 4 | c >> 2);
    out[2] = static_cast<std::uint8_t>(c << 6 | d);
  }
  return done;
}

bool Base64Decoder::feed(std::span<const std::uint8_t> text, std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < text.size();) {
    if (state_ == State::Failed) return false;
    // Runs of whole plain groups, as nearly all of a ciphertext is, go at once.
    if (state_ == State::Groups && count_ == 0) {
      const std::size_t at = bytes.size();
      // Grows for the most groups the text could hold, then cuts back to those decoded.
      bytes.resize(at + (text.size() - i) / 4 * 3);
      const std::size_t groups = decode_plain_groups(text.subspan(i), bytes.data() + at);
      bytes.resize(at + groups * 3);
      i += groups * 4;
      if (i == text.size()) break;
    }
    const std::uint8_t value = kBase64Values[text[i++]];
    if (value == kWhiteSpace) continue;
    // After "xx=" only a second "=" may follow.
    if (state_ == State::SecondPad) {
      state_ = value == kPad ? State::Ended : State::Failed;
      continue;
    }
    // A pad with fewer than two characters held, as in "x=", cannot end a group; after the end
    // only white space is allowed.
    if (state_ == State::Ended || value == kNotBase64 || (value == kPad && count_ < 2)) {
      state_ = State::Failed;
      continue;
    }
    if (value == kPad) {
      // Two held characters need a second pad and give one byte; three end the text with one pad
      // and give two bytes.
      state_ = count_ == 2 ? State::SecondPad : State::Ended;
      last_group(bytes);
      continue;
    }
    group_[count_++] = value;
    if (count_ == 4) {
      bytes.push_back(static_cast<std::uint8_t>(group_[0] << 2 | group_[1] >> 4));
      bytes.push_back(static_cast<std::uint8_t>(group_[1] << 4 | group_[2] >> 2));
      bytes.push_back(static_cast<std::uint8_t>(group_[2] << 6 | group_[3]));
      count_ = 0;
    }
  }
  return state_ != State::Failed;
}

// An unpadded tail is accepted: two or three held characters give one or two bytes, while a single
// one fails.
bool Base64Decoder::finish(std::vector<std::uint8_t>& bytes) {
  if (state_ == State::Failed || state_ == State::SecondPad) return false;
  if (state_ == State::Groups) {
    if (count_ == 1) return false;
    last_group(bytes);
  }
  state_ = State::Ended;
  return true;
}

void Base64Decoder::last_group(std::vector<std::uint8_t>& bytes) {
  if (count_ >= 2) bytes.push_back(static_cast<std::uint8_t>(group_[0] << 2 | group_[1] >> 4));
  if (count_ == 3) bytes.push_back(static_cast<std::uint8_t>(group_[1] << 4 | group_[2] >> 2));
  count_ = 0;
}

struct OpenedText::Cipher {
  struct Free {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }  // cleanses the key schedule
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> context{EVP_CIPHER_CTX_new()};
};

OpenedText::OpenedText(std::unique_ptr<Cipher> cipher) : cipher_(std::move(cipher)) {}

// Wipes the bytes still held, which can include up to 16 bytes of tag and ciphertext.
OpenedText::~OpenedText() {
  if (!decoded_.empty()) OPENSSL_cleanse(decoded_.data(), decoded_.size());
}

shell::Result<std::unique_ptr<OpenedText>> OpenedText::start(SecretBytes key, const std::vector<std::uint8_t>& iv) {
  using Started = shell::Result<std::unique_ptr<OpenedText>>;
  const EVP_CIPHER* cipher = gcm_for(key.size());
  if (!cipher) return Started::failure("an AES-GCM key is 16, 24 or 32 bytes, not " + std::to_string(key.size()));
  if (iv.empty()) return Started::failure("an AES-GCM IV holds at least one byte");
  if (iv.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Started::failure("the AES-GCM IV is too long");
  }
  auto held = std::make_unique<Cipher>();
  EVP_CIPHER_CTX* context = held->context.get();
  // The cipher is set first, then the IV length (GCM assumes 12 bytes otherwise), then the key and
  // IV.
  if (!context || EVP_DecryptInit_ex(context, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), iv.data()) != 1) {
    return Started::failure("the cipher failed");
  }
  key.wipe();
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<OpenedText>(new OpenedText(std::move(held)));
}

Opening OpenedText::feed(std::span<const std::uint8_t> text, std::vector<std::uint8_t>& plain) {
  // Once the decoder has failed, every later feed returns NotBase64.
  if (!decoder_.feed(text, decoded_)) return Opening::NotBase64;
  return decipher(plain) ? Opening::Going : Opening::CipherFailed;
}

Opening OpenedText::feed_decoded(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& plain) {
  // Input shorter than a tag joins the held bytes, which keep their last 16 back.
  if (bytes.size() < kGcmTagBytes) {
    decoded_.insert(decoded_.end(), bytes.begin(), bytes.end());
    return decipher(plain) ? Opening::Going : Opening::CipherFailed;
  }
  // Deciphered where they are, but the last 16 bytes, which are held back in place of those held before.
  const std::span<const std::uint8_t> ready = bytes.first(bytes.size() - kGcmTagBytes);
  // Held bytes are deciphered before the new ones, keeping their order: with 16 held and 100
  // given, 100 go through and the last 16 given are held.
  if (!update(decoded_, plain) || !update(ready, plain)) return Opening::CipherFailed;
  OPENSSL_cleanse(decoded_.data(), decoded_.size());
  decoded_.assign(bytes.end() - kGcmTagBytes, bytes.end());
  return Opening::Going;
}

Opening OpenedText::finish(std::vector<std::uint8_t>& plain) {
  // With feed_decoded alone the decoder never left its start, so it finishes with nothing to add.
  if (!decoder_.finish(decoded_)) return Opening::NotBase64;
  // Fewer than 16 bytes in all cannot hold a tag.
  if (decoded_.size() < kGcmTagBytes) return Opening::ShorterThanTag;
  if (!decipher(plain)) return Opening::CipherFailed;
  EVP_CIPHER_CTX* context = cipher_->context.get();
  int out = 0;
  std::uint8_t rest[16];
  // The tag has to be set before DecryptFinal, which fails when it does not match; GCM gives no
  // further plaintext there.
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, decoded_.data()) != 1 ||
      EVP_DecryptFinal_ex(context, rest, &out) != 1) {
    return Opening::TagMismatch;
  }
  return Opening::Opened;
}

// Appends the plaintext of `bytes`.
bool OpenedText::update(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& plain) {
  if (bytes.empty()) return true;
  // EVP takes the length as an int.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  const std::size_t at = plain.size();
  plain.resize(at + bytes.size());
  int out = 0;
  return EVP_DecryptUpdate(cipher_->context.get(), plain.data() + at, &out, bytes.data(),
                           static_cast<int>(bytes.size())) == 1 &&
         static_cast<std::size_t>(out) == bytes.size();
}

// Deciphers every decoded byte but the last 16, which may be the tag.
bool OpenedText::decipher(std::vector<std::uint8_t>& plain) {
  // Sixteen bytes or fewer may all be tag, so nothing is released yet.
  if (decoded_.size() <= kGcmTagBytes) return true;
  const std::size_t ready = decoded_.size() - kGcmTagBytes;
  if (!update({decoded_.data(), ready}, plain)) return false;
  OPENSSL_cleanse(decoded_.data(), ready);
  // Erasing the deciphered bytes leaves the held 16 at the front.
  decoded_.erase(decoded_.begin(), decoded_.begin() + static_cast<std::ptrdiff_t>(ready));
  return true;
}

}  // namespace drevanto::crypto
