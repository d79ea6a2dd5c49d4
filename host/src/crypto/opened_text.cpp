#include "crypto/opened_text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

namespace drevanto::crypto {

namespace {

// The value of a Base64 character, 64 for white space, -1 for any other byte.
constexpr int kWhiteSpace = 64;
constexpr int kPad = 65;
int base64_value(std::uint8_t byte) {
  if (byte >= 'A' && byte <= 'Z') return byte - 'A';
  if (byte >= 'a' && byte <= 'z') return byte - 'a' + 26;
  if (byte >= '0' && byte <= '9') return byte - '0' + 52;
  switch (byte) {
    case '+':
      return 62;
    case '/':
      return 63;
    case '=':
      return kPad;
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case ' ':
      return kWhiteSpace;
    default:
      return -1;
  }
}

const EVP_CIPHER* gcm_for(std::size_t key_bytes) {
  switch (key_bytes) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

}  // namespace

bool Base64Decoder::feed(std::span<const std::uint8_t> text, std::vector<std::uint8_t>& bytes) {
  for (const std::uint8_t byte : text) {
    if (state_ == State::Failed) return false;
    const int value = base64_value(byte);
    if (value == kWhiteSpace) continue;
    if (state_ == State::SecondPad) {
      state_ = value == kPad ? State::Ended : State::Failed;
      continue;
    }
    if (state_ == State::Ended || value < 0 || (value == kPad && count_ < 2)) {
      state_ = State::Failed;
      continue;
    }
    if (value == kPad) {
      state_ = count_ == 2 ? State::SecondPad : State::Ended;
      last_group(bytes);
      continue;
    }
    group_[count_++] = static_cast<std::uint8_t>(value);
    if (count_ == 4) {
      bytes.push_back(static_cast<std::uint8_t>(group_[0] << 2 | group_[1] >> 4));
      bytes.push_back(static_cast<std::uint8_t>(group_[1] << 4 | group_[2] >> 2));
      bytes.push_back(static_cast<std::uint8_t>(group_[2] << 6 | group_[3]));
      count_ = 0;
    }
  }
  return state_ != State::Failed;
}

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
  if (!context || EVP_DecryptInit_ex(context, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), iv.data()) != 1) {
    return Started::failure("the cipher failed");
  }
  key.wipe();
  return std::unique_ptr<OpenedText>(new OpenedText(std::move(held)));
}

Opening OpenedText::feed(std::span<const std::uint8_t> text, std::vector<std::uint8_t>& plain) {
  if (!decoder_.feed(text, decoded_)) return Opening::NotBase64;
  return decipher(plain) ? Opening::Going : Opening::CipherFailed;
}

Opening OpenedText::finish(std::vector<std::uint8_t>& plain) {
  if (!decoder_.finish(decoded_)) return Opening::NotBase64;
  if (decoded_.size() < kGcmTagBytes) return Opening::ShorterThanTag;
  if (!decipher(plain)) return Opening::CipherFailed;
  EVP_CIPHER_CTX* context = cipher_->context.get();
  int out = 0;
  std::uint8_t rest[16];
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, decoded_.data()) != 1 ||
      EVP_DecryptFinal_ex(context, rest, &out) != 1) {
    return Opening::TagMismatch;
  }
  return Opening::Opened;
}

// Deciphers every decoded byte but the last 16, which may be the tag.
bool OpenedText::decipher(std::vector<std::uint8_t>& plain) {
  if (decoded_.size() <= kGcmTagBytes) return true;
  const std::size_t ready = decoded_.size() - kGcmTagBytes;
  const std::size_t at = plain.size();
  plain.resize(at + ready);
  int out = 0;
  if (EVP_DecryptUpdate(cipher_->context.get(), plain.data() + at, &out, decoded_.data(), static_cast<int>(ready)) !=
          1 ||
      static_cast<std::size_t>(out) != ready) {
    return false;
  }
  OPENSSL_cleanse(decoded_.data(), ready);
  decoded_.erase(decoded_.begin(), decoded_.begin() + static_cast<std::ptrdiff_t>(ready));
  return true;
}

}  // namespace drevanto::crypto
