#include "crypto/sealed_text.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace drevanto::crypto {

namespace {

using Done = shell::Result<void>;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }  // cleanses the key schedule
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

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

std::string system_text(int error_number) { return std::strerror(error_number); }

int write_fully(int fd, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return 0;
}

// One chunk on its way: plaintext, then ciphertext in place (with the tag after the last).
struct Chunk {
  std::vector<std::uint8_t> bytes;
  std::size_t length = 0;
  bool last = false;
};

// The chunks between the two threads: free ones go to the reader, full ones to the
// writer. Either side may close it, with the reason the other side then gives up.
class ChunkPipe {
 public:
  ChunkPipe(std::size_t count, std::size_t chunk_bytes) : chunks_(count) {
    for (auto& chunk : chunks_) {
      chunk.bytes.resize(chunk_bytes + kGcmTagBytes);
      free_.push_back(&chunk);
    }
  }
  ~ChunkPipe() {
    // They held plaintext.
    for (auto& chunk : chunks_) OPENSSL_cleanse(chunk.bytes.data(), chunk.bytes.size());
  }

  Chunk* take_free() { return take(free_); }
  Chunk* take_full() { return take(full_); }
  void give_free(Chunk* chunk) { give(free_, chunk); }
  void give_full(Chunk* chunk) { give(full_, chunk); }

  // Wakes both sides; the first reason given is kept.
  void close(std::optional<std::string> failure = std::nullopt) {
    {
      const std::lock_guard guard(lock_);
      closed_ = true;
      if (failure && !failure_) failure_ = std::move(failure);
    }
    changed_.notify_all();
  }
  std::optional<std::string> failure() {
    const std::lock_guard guard(lock_);
    return failure_;
  }

 private:
  // Nothing once closed and empty.
  Chunk* take(std::deque<Chunk*>& from) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return !from.empty() || closed_; });
    if (from.empty() || (closed_ && failure_)) return nullptr;
    Chunk* chunk = from.front();
    from.pop_front();
    return chunk;
  }
  void give(std::deque<Chunk*>& to, Chunk* chunk) {
    {
      const std::lock_guard guard(lock_);
      to.push_back(chunk);
    }
    changed_.notify_all();
  }

  std::vector<Chunk> chunks_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Chunk*> free_;
  std::deque<Chunk*> full_;
  bool closed_ = false;
  std::optional<std::string> failure_;
};

// Encodes and writes the full chunks in order, between the two texts. Its own thread.
void write_chunks(int fd, const SealRequest& request, ChunkPipe& pipe, std::size_t chunk_bytes,
                  SealProgress* progress) {
  const auto fail = [&](int error_number) {
    pipe.close("cannot write the encrypted file: " + system_text(error_number));
  };
  const auto put = [&](const std::uint8_t* bytes, std::size_t count) {
    if (const int failure = write_fully(fd, bytes, count)) {
      fail(failure);
      return false;
    }
    if (progress) progress->written += count;
    return true;
  };
  const auto put_text = [&](const std::string& text) {
    return put(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  if (!put_text(request.before)) return;
  std::vector<std::uint8_t> encoded(base64_length(chunk_bytes + kGcmTagBytes) + 1);
  while (Chunk* chunk = pipe.take_full()) {
    const int count = EVP_EncodeBlock(encoded.data(), chunk->bytes.data(), static_cast<int>(chunk->length));
    const bool last = chunk->last;
    pipe.give_free(chunk);
    if (!put(encoded.data(), static_cast<std::size_t>(count))) return;
    if (last) {
      if (put_text(request.after)) pipe.close();
      return;
    }
  }
}

// Fills the chunk from the source: full, or short at the end of the source.
Done fill(Chunk& chunk, std::size_t chunk_bytes, PlainSource& source, bool& at_end) {
  chunk.length = 0;
  at_end = false;
  while (chunk.length < chunk_bytes) {
    std::string error;
    const auto count = source.read({chunk.bytes.data() + chunk.length, chunk_bytes - chunk.length}, error);
    if (!count) return Done::failure(error);
    if (*count == 0) {
      at_end = true;
      break;
    }
    chunk.length += *count;
  }
  return {};
}

// Reads and enciphers chunk after chunk on this thread; the last carries the tag.
Done seal_chunks(EVP_CIPHER_CTX* context, PlainSource& source, ChunkPipe& pipe, const SealOptions& options) {
  const auto cipher_failure = Done::failure("the cipher failed");
  for (;;) {
    if (options.stop && options.stop->load()) return Done::failure(std::string(kSealStopped));
    Chunk* chunk = pipe.take_free();
    if (!chunk) return {};  // the writer failed and says why
    bool at_end = false;
    if (auto filled = fill(*chunk, options.chunk_bytes, source, at_end); !filled.ok()) return filled;
    int out = 0;
    if (chunk->length > 0 && (EVP_EncryptUpdate(context, chunk->bytes.data(), &out, chunk->bytes.data(),
                                                static_cast<int>(chunk->length)) != 1 ||
                              static_cast<std::size_t>(out) != chunk->length)) {
      return cipher_failure;
    }
    if (options.progress) options.progress->sealed += chunk->length;
    if (options.chunk_sealed) options.chunk_sealed();
    if (at_end) {
      std::uint8_t* end = chunk->bytes.data() + chunk->length;
      if (EVP_EncryptFinal_ex(context, end, &out) != 1 || out != 0 ||
          EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, end) != 1) {
        return cipher_failure;
      }
      chunk->length += kGcmTagBytes;
      chunk->last = true;
    }
    pipe.give_full(chunk);
    if (at_end) return {};
  }
}

}  // namespace

std::uint64_t base64_length(std::uint64_t bytes) { return (bytes + 2) / 3 * 4; }

shell::Result<void> check_seal_request(const SealRequest& request) {
  if (!gcm_for(request.key.size())) {
    return Done::failure("an AES-GCM key is 16, 24 or 32 bytes, not " + std::to_string(request.key.size()));
  }
  if (request.iv.empty()) return Done::failure("an AES-GCM IV holds at least one byte");
  if (request.iv.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Done::failure("the AES-GCM IV is too long");
  }
  return {};
}

shell::Result<void> write_sealed_text(int fd, SealRequest request, PlainSource& source, const SealOptions& options) {
  if (auto checked = check_seal_request(request); !checked.ok()) return checked;
  if (options.chunk_bytes == 0 || options.chunk_bytes % 48 != 0 ||
      options.chunk_bytes > static_cast<std::size_t>(std::numeric_limits<int>::max()) / 2 ||
      options.chunks_in_flight < 2) {
    return Done::failure("the chunks of an encryption are whole multiples of 48 bytes, two or more in flight");
  }
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), gcm_for(request.key.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(request.iv.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, request.key.data(), request.iv.data()) != 1) {
    return Done::failure("the cipher failed");
  }
  // The context holds its own key schedule now.
  request.key.wipe();

  ChunkPipe pipe(options.chunks_in_flight, options.chunk_bytes);
  std::thread writer([&] {
    try {
      write_chunks(fd, request, pipe, options.chunk_bytes, options.progress);
    } catch (const std::exception& error) {
      pipe.close(error.what());
    }
  });
  Done sealed = [&] {
    try {
      return seal_chunks(context.get(), source, pipe, options);
    } catch (const std::exception& error) {
      return Done::failure(error.what());
    }
  }();
  // A failure here stops the writer; a writer that failed has closed the pipe already.
  if (!sealed.ok()) pipe.close(sealed.error());
  writer.join();
  if (auto failure = pipe.failure()) return Done::failure(*failure);
  return {};
}

}  // namespace drevanto::crypto
