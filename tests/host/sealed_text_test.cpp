// The sealed text of a .vault: published AES-GCM vectors, an independent
// one-shot EVP call with GLib's Base64 at sizes around every boundary, and the
// failures (key and IV lengths, a source that fails midway, a full disk, a stop).
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/opened_text.hpp"
#include "crypto/sealed_text.hpp"

namespace {

using drevanto::crypto::kSealChunkBytes;
using drevanto::crypto::PlainSource;
using drevanto::crypto::SealOptions;
using drevanto::crypto::SealProgress;
using drevanto::crypto::SealRequest;
using drevanto::crypto::SecretBytes;
using drevanto::crypto::write_sealed_text;
using Bytes = std::vector<std::uint8_t>;

// Each pair of hex digits becomes one byte. An odd trailing digit is dropped because the loop
// needs i + 1 < size, and empty text gives no bytes.
Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

Bytes random_bytes(std::size_t size) {
  Bytes bytes(size);
  // A zero size returns an empty vector without calling RAND_bytes.
  if (size) RAND_bytes(bytes.data(), static_cast<int>(size));
  return bytes;
}

std::string base64(const Bytes& bytes) {
  // g_autofree releases GLib's string once it has been copied into the returned std::string.
  g_autofree gchar* text = g_base64_encode(bytes.data(), bytes.size());
  return text;
}

// Gives the bytes in reads of changing lengths, as a file or a pipe may.
class MemorySource final : public PlainSource {
 public:
  // The default fail_at of SIZE_MAX means the source never fails. bytes_ is a reference, so the
  // caller's vector must outlive the source.
  explicit MemorySource(const Bytes& bytes, std::size_t fail_at = SIZE_MAX) : bytes_(bytes), fail_at_(fail_at) {}
  std::optional<std::size_t> read(std::span<std::uint8_t> buffer, std::string& error) override {
    // Once offset_ reaches fail_at, every later read fails with the same error text.
    if (offset_ >= fail_at_) {
      error = "Input/output error";
      return std::nullopt;
    }
    // Read lengths cycle through this table, so the seal sees short, unaligned reads. Each count
    // is also capped by the buffer, the bytes left and the distance to fail_at. With fail_at 479
    // and a large buffer, the reads give 1, 7 and 471 bytes, and the next read fails. At the end
    // of the bytes the count is 0.
    static constexpr std::size_t kReads[] = {1, 7, 4096, 100, 65536, 3};
    std::size_t count =
        std::min({buffer.size(), bytes_.size() - offset_, kReads[reads_++ % std::size(kReads)], fail_at_ - offset_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), count, buffer.begin());
    offset_ += count;
    return count;
  }

 private:
  const Bytes& bytes_;
  std::size_t fail_at_;
  std::size_t offset_ = 0;
  std::size_t reads_ = 0;
};

// An unnamed file in memory that the seal writes into.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("sealed", MFD_CLOEXEC)) {}
  ~MemoryFile() { ::close(fd_); }
  int fd() const { return fd_; }
  // The size comes from seeking to the end. pread then reads from offset 0 without depending on
  // the file position.
  std::string text() const {
    std::string text(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
  }

 private:
  int fd_;
};

// By default the Base64 is wrapped as {"ciphertext":"..."}; before and after are written around
// it.
SealRequest request_of(const Bytes& key, const Bytes& iv, std::string before = "{\"ciphertext\":\"",
                       std::string after = "\"}") {
  return {SecretBytes(key), iv, std::move(before), std::move(after)};
}

// The same sealed text made another way: one EVP call over the whole file, GLib's Base64.
std::string one_shot(const Bytes& key, const Bytes& iv, const Bytes& plain, const std::string& before,
                     const std::string& after) {
  // The cipher is chosen by key length. Every call in this file passes a 16-, 24- or 32-byte key.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                                                : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // GCM ciphertext has the plaintext's length, so the buffer adds 16 bytes for the tag that
  // follows it.
  Bytes sealed(plain.size() + 16);
  int out = 0;
  int final_out = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(context, cipher, nullptr, nullptr, nullptr), 1);
  // The IV length is set after choosing the cipher and before giving the key and IV. This lets IVs
  // other than 12 bytes take part in the comparison.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr), 1);
  EXPECT_EQ(EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), iv.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(context, sealed.data(), &out, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(context, sealed.data() + out, &final_out), 1);
  // The tag is fetched only after Final and placed at offset plain.size(), so the Base64 covers
  // the ciphertext and then the tag.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(context);
  return before + base64(sealed) + after;
}

// Seals into a fresh memory file with the default before and after texts and returns the whole
// file. A failure is reported with the seal's own error.
std::string sealed_text(const Bytes& key, const Bytes& iv, const Bytes& plain, const SealOptions& options = {}) {
  MemoryFile file;
  MemorySource source(plain);
  const auto done = write_sealed_text(file.fd(), request_of(key, iv), source, options);
  EXPECT_TRUE(done.ok()) << done.error();
  return file.text();
}

// Hex strings for one published test case; an empty string means no bytes.
struct Vector {
  const char* name;
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
  const char* tag;
};

// The test cases without additional data of McGrew and Viega's GCM paper (also NIST's).
constexpr const char* kZeroIv = "000000000000000000000000";
// This IV and plaintext are shared by cases 3, 9 and 15.
constexpr const char* kIv = "cafebabefacedbaddecaf888";
constexpr const char* kPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// There are three cases per key length (16, 24 and 32 bytes). Each group has an empty plaintext, a
// single 16-byte block and a 64-byte plaintext.
constexpr Vector kVectors[] = {
    {"case 1", "00000000000000000000000000000000", kZeroIv, "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"case 2", "00000000000000000000000000000000", kZeroIv, "00000000000000000000000000000000",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"case 3", "feffe9928665731c6d6a8f9467308308", kIv, kPlain,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"case 7", "000000000000000000000000000000000000000000000000", kZeroIv, "", "", "cd33b28ac773f74ba00ed1f312572435"},
    {"case 8", "000000000000000000000000000000000000000000000000", kZeroIv, "00000000000000000000000000000000",
     "98e7247c07f0fe411c267e4384b0f600", "2ff58d80033927ab8ef4d4587514f0fb"},
    {"case 9", "feffe9928665731c6d6a8f9467308308feffe9928665731c", kIv, kPlain,
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c"
     "7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710acade256",
     "9924a7c8587336bfb118024db8674a14"},
    {"case 13", "0000000000000000000000000000000000000000000000000000000000000000", kZeroIv, "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14", "0000000000000000000000000000000000000000000000000000000000000000", kZeroIv,
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", kIv, kPlain,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(SealedText, GivesThePublishedVectorsAsBase64BetweenTheTexts) {
  for (const auto& v : kVectors) {
    Bytes sealed = from_hex(v.cipher);
    const Bytes tag = from_hex(v.tag);
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    // Small chunks, so that the 64-byte files span two of them.
    SealOptions options;
    options.chunk_bytes = 48;
    // The expected text is the ciphertext followed by the tag, in Base64 between the default
    // texts.
    EXPECT_EQ(sealed_text(from_hex(v.key), from_hex(v.iv), from_hex(v.plain), options),
              "{\"ciphertext\":\"" + base64(sealed) + "\"}")
        << v.name;
  }
}

// Sizes run from two below to two above each edge, with negative ones skipped: edge 0 gives 0, 1
// and 2. 16 is the AES block, 3 and 48 are multiples of Base64's 3-byte group, and 96 is the
// chunk. 3 * 96 - 16 = 272 bytes, which with the 16-byte tag makes 288, three chunks.
TEST(SealedText, IsTheOneShotTextAtEverySizeAroundBlocksGroupsAndChunks) {
  constexpr std::size_t kChunk = 96;
  std::vector<std::size_t> sizes;
  for (const std::size_t edge :
       {std::size_t(0), std::size_t(3), std::size_t(16), std::size_t(48), kChunk, 2 * kChunk, 3 * kChunk - 16}) {
    for (const int step : {-2, -1, 0, 1, 2}) {
      if (static_cast<long>(edge) + step >= 0) sizes.push_back(edge + step);
    }
  }
  for (const std::size_t key_bytes : {16, 24, 32}) {
    for (const std::size_t size : sizes) {
      // One writer writes in order; several write chunks as they come, each at its place.
      for (const std::size_t writers : {1, 3}) {
        // Every combination gets a fresh random key, IV and plaintext, each checked against
        // one_shot.
        const Bytes key = random_bytes(key_bytes);
        const Bytes iv = random_bytes(12);
        const Bytes plain = random_bytes(size);
        SealOptions options;
        options.chunk_bytes = kChunk;
        options.chunks_in_flight = 1;
        options.writers = writers;
        options.start_writeback = true;
        EXPECT_EQ(sealed_text(key, iv, plain, options), one_shot(key, iv, plain, "{\"ciphertext\":\"", "\"}"))
            << key_bytes << "-byte key, " << size << " bytes, " << writers << " writers";
      }
    }
  }
}

TEST(SealedText, IsTheOneShotTextAroundTheDefaultChunkAndForAnyIvLength) {
  for (const std::size_t size : {kSealChunkBytes - 1, kSealChunkBytes, kSealChunkBytes + 1, 2 * kSealChunkBytes + 2}) {
    const Bytes key = random_bytes(32);
    const Bytes iv = random_bytes(12);
    const Bytes plain = random_bytes(size);
    SealProgress progress;
    SealOptions options;
    options.progress = &progress;
    const std::string text = sealed_text(key, iv, plain, options);
    EXPECT_EQ(text, one_shot(key, iv, plain, "{\"ciphertext\":\"", "\"}")) << size << " bytes";
    // sealed counts the plaintext bytes, and written counts every byte of the file, including the
    // texts around the Base64.
    EXPECT_EQ(progress.sealed, size);
    EXPECT_EQ(progress.written, text.size());
  }
  // IVs from 1 to 128 bytes must give the same text as one_shot, which sets each IV's length
  // explicitly.
  for (const std::size_t iv_bytes : {1, 8, 16, 60, 128}) {
    const Bytes key = random_bytes(16);
    const Bytes iv = random_bytes(iv_bytes);
    const Bytes plain = random_bytes(1000);
    EXPECT_EQ(sealed_text(key, iv, plain), one_shot(key, iv, plain, "{\"ciphertext\":\"", "\"}"))
        << iv_bytes << "-byte IV";
  }
}

TEST(SealedText, RefusesWrongKeysAndIvsBeforeWritingAByte) {
  const Bytes plain = random_bytes(100);
  const struct {
    std::size_t key_bytes;
    std::size_t iv_bytes;
    const char* error;
  } cases[] = {
      {0, 12, "an AES-GCM key is 16, 24 or 32 bytes, not 0"},
      {15, 12, "an AES-GCM key is 16, 24 or 32 bytes, not 15"},
      {17, 12, "an AES-GCM key is 16, 24 or 32 bytes, not 17"},
      {64, 12, "an AES-GCM key is 16, 24 or 32 bytes, not 64"},
      {32, 0, "an AES-GCM IV holds at least one byte"},
  };
  // Each bad key or empty IV must be refused with its exact text, leaving the file empty.
  for (const auto& c : cases) {
    MemoryFile file;
    MemorySource source(plain);
    const auto done =
        write_sealed_text(file.fd(), request_of(random_bytes(c.key_bytes), random_bytes(c.iv_bytes)), source);
    ASSERT_FALSE(done.ok()) << c.key_bytes;
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(file.text(), "");
  }
}

TEST(SealedText, EndsWithTheFirstFailureOfTheSourceTheDiskOrAStop) {
  const Bytes plain = random_bytes(10000);
  SealOptions small;
  // Small 480-byte chunks put the failure points before, at and past chunk edges.
  small.chunk_bytes = 480;

  // A file that cannot be read midway: the source's own error, and no tag is ever written.
  for (const std::size_t fail_at : {std::size_t(0), std::size_t(479), std::size_t(5000), std::size_t(9999)}) {
    MemoryFile file;
    MemorySource source(plain, fail_at);
    // Failing at 0 breaks the first read, 479 stops one byte short of the first chunk, and 9999
    // stops one byte before the end.
    const auto done = write_sealed_text(file.fd(), request_of(random_bytes(32), random_bytes(12)), source, small);
    ASSERT_FALSE(done.ok()) << fail_at;
    EXPECT_EQ(done.error(), "Input/output error");
    // The bound is the 15 characters of the opening text plus base64_length of the bytes read and
    // 16 more; the file must stay below it.
    EXPECT_LT(file.text().size(), drevanto::crypto::base64_length(fail_at + 16) + 15) << fail_at;
  }

  // A full disk.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  // Every write to /dev/full fails with "No space left on device", which the seal must report
  // after its own prefix.
  ASSERT_GE(full, 0);
  MemorySource source(plain);
  const auto done = write_sealed_text(full, request_of(random_bytes(16), random_bytes(12)), source, small);
  ::close(full);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "cannot write the encrypted file: No space left on device");

  // A stop.
  std::atomic<bool> stop{true};
  // The stop flag is already set before the seal begins, so it must end with kSealStopped.
  SealOptions stopped = small;
  stopped.stop = &stop;
  MemoryFile file;
  MemorySource rest(plain);
  const auto ended = write_sealed_text(file.fd(), request_of(random_bytes(24), random_bytes(12)), rest, stopped);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), drevanto::crypto::kSealStopped);
}

}  // namespace

// The opened text: the same vectors and the seal's own texts back, and why a text will not open.
namespace opened {

using drevanto::crypto::Base64Decoder;
using drevanto::crypto::OpenedText;
using drevanto::crypto::Opening;

// Holds the final state of an opening together with the plaintext gathered so far.
struct Opened {
  Opening opening;
  Bytes plain;
};

// Feeds the text in slices of `piece` characters; substr clamps the last slice. finish is called
// only if every feed left the opening Going.
Opened open_text(const Bytes& key, const Bytes& iv, std::string_view text, std::size_t piece) {
  auto opener = OpenedText::start(SecretBytes(key), iv);
  EXPECT_TRUE(opener.ok()) << opener.error();
  Opened opened{Opening::Going, {}};
  // The loop ends at the first state other than Going, so nothing is fed after a refusal or an
  // early end.
  for (std::size_t at = 0; at < text.size() && opened.opening == Opening::Going; at += piece) {
    const auto part = text.substr(at, piece);
    opened.opening =
        opener.value()->feed({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()}, opened.plain);
  }
  if (opened.opening == Opening::Going) opened.opening = opener.value()->finish(opened.plain);
  return opened;
}

// Three forms are tried: plain Base64, the same with "\n \t\r\f" before every fifth character, and
// Base64 with its padding stripped. spaced is built before the pop on the next line, so it keeps
// the padding.
TEST(OpenedText, OpensThePublishedVectorsInPiecesOfAnyLengthWithWhiteSpaceAndWithoutPadding) {
  for (const auto& v : kVectors) {
    Bytes sealed = from_hex(v.cipher);
    const Bytes tag = from_hex(v.tag);
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    std::string text = base64(sealed);
    std::string spaced;
    for (std::size_t i = 0; i < text.size(); ++i) spaced += (i % 5 == 0 ? "\n \t\r\f" : "") + text.substr(i, 1);
    while (text.back() == '=') text.pop_back();
    for (const auto& form : {base64(sealed), spaced, text}) {
      for (const std::size_t piece : {std::size_t(1), std::size_t(5), form.size()}) {
        const Opened opened = open_text(from_hex(v.key), from_hex(v.iv), form, piece);
        EXPECT_EQ(opened.opening, Opening::Opened) << v.name << ", pieces of " << piece;
        EXPECT_EQ(opened.plain, from_hex(v.plain)) << v.name;
      }
    }
  }
}

// Pieces of 77 characters are not a multiple of 4, so they split Base64 groups, and they cross the
// seal's 96-byte chunks.
TEST(OpenedText, OpensWhatTheSealMadeAtSizesAroundChunksForEveryKeyAndIvLength) {
  SealOptions options;
  options.chunk_bytes = 96;
  for (const std::size_t key_bytes : {16, 24, 32}) {
    for (const std::size_t iv_bytes : {1, 12, 60}) {
      for (const std::size_t size : {0, 15, 16, 17, 95, 96, 97, 1000}) {
        const Bytes key = random_bytes(key_bytes);
        const Bytes iv = random_bytes(iv_bytes);
        const Bytes plain = random_bytes(size);
        std::string text = sealed_text(key, iv, plain, options);
        text = text.substr(15, text.size() - 17);  // between {"ciphertext":" and "}
        const Opened opened = open_text(key, iv, text, 77);
        EXPECT_EQ(opened.opening, Opening::Opened) << key_bytes << " " << iv_bytes << " " << size;
        EXPECT_EQ(opened.plain, plain) << key_bytes << " " << iv_bytes << " " << size;
      }
    }
  }
}

// Character 3 is always changed to a different letter. Cutting 8 characters still leaves more than
// a tag, so the cut fails on the tag. Twenty 'A's decode to 15 bytes, one short of the 16-byte
// tag.
TEST(OpenedText, TellsWhyATextWillNotOpenAndRefusesBadKeysAndIvs) {
  const Bytes key = random_bytes(32);
  const Bytes iv = random_bytes(12);
  std::string text = sealed_text(key, iv, random_bytes(100));
  text = text.substr(15, text.size() - 17);
  std::string flipped = text;
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  const struct {
    const char* what;
    Bytes key;
    std::string text;
    Opening opening;
  } cases[] = {
      {"a wrong key", random_bytes(32), text, Opening::TagMismatch},
      {"a changed character", key, flipped, Opening::TagMismatch},
      {"a cut tag", key, text.substr(0, text.size() - 8), Opening::TagMismatch},
      {"not Base64", key, text.substr(0, 40) + "*" + text.substr(40), Opening::NotBase64},
      {"fifteen bytes", key, "AAAAAAAAAAAAAAAAAAAA", Opening::ShorterThanTag},
      {"nothing", key, "", Opening::ShorterThanTag},
  };
  for (const auto& c : cases) {
    const Opened opened = open_text(c.key, iv, c.text, 10);
    EXPECT_EQ(opened.opening, c.opening) << c.what;
  }

  // start refuses a 20-byte key and an empty IV with the same texts the seal uses.
  const auto short_key = OpenedText::start(SecretBytes(random_bytes(20)), iv);
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error(), "an AES-GCM key is 16, 24 or 32 bytes, not 20");
  const auto no_iv = OpenedText::start(SecretBytes(key), {});
  ASSERT_FALSE(no_iv.ok());
  EXPECT_EQ(no_iv.error(), "an AES-GCM IV holds at least one byte");
}

// As the engine's Uint8Array.fromBase64 reads text with its default options.
TEST(Base64Decoder, ReadsAsTheEnginesFromBase64) {
  // Each text is fed in pieces of 1 and 3 characters and as a whole. The whole-text step is at
  // least 1, so the loop still advances; an empty text runs only finish.
  const struct {
    std::string_view text;
    const char* hex;  // null: refused
  } cases[] = {
      {"", ""},
      {"YWJj", "616263"},
      {"YQ==", "61"},
      {"YQ", "61"},
      {"YWI=", "6162"},
      {"YWI", "6162"},
      {" Y W\tJ\nj\r\f", "616263"},
      {"YQ= =\n", "61"},
      {"YR", "61"},  // the unused bits are not checked
      {"YQ=", nullptr},
      {"YWJjY=", nullptr},  // a pad after one character of a later group
      {"YWJjY==", nullptr},
      {"Y", nullptr},
      {"YWJjY", nullptr},
      {"Y===", nullptr},
      {"=", nullptr},
      {"YQ==YQ==", nullptr},
      {"YWI==", nullptr},
      {"YQ=a", nullptr},
      {"YQ\v", nullptr},
      {"YQ-_", nullptr},
      {"YQ\xc3\xa9", nullptr},
      {std::string_view("YQ\0", 3), nullptr},
  };
  for (const auto& c : cases) {
    const std::string_view text = c.text;
    for (const std::size_t piece : {std::size_t(1), std::size_t(3), std::max<std::size_t>(text.size(), 1)}) {
      Base64Decoder decoder;
      Bytes bytes;
      bool ok = true;
      for (std::size_t at = 0; at < text.size() && ok; at += piece) {
        const auto part = text.substr(at, piece);
        ok = decoder.feed({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()}, bytes);
      }
      // finish runs only if every feed succeeded; a failed feed also stops later pieces.
      ok = ok && decoder.finish(bytes);
      EXPECT_EQ(ok, c.hex != nullptr) << '"' << text << "\", pieces of " << piece;
      // Bytes are compared only for texts that should decode.
      if (ok && c.hex) EXPECT_EQ(bytes, from_hex(c.hex)) << text;
    }
  }
}

}  // namespace opened
