#include "crypto/sealed_text.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "crypto/aes_gcm.hpp"

namespace drevanto::crypto {

namespace {

using Done = shell::Result<void>;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }  // cleanses the key schedule
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

std::string system_text(int error_number) { return std::strerror(error_number); }

int write_fully_at(int fd, const std::uint8_t* bytes, std::size_t count, std::uint64_t at) {
  while (count > 0) {
    const ssize_t written = ::pwrite(fd, bytes, count, static_cast<off_t>(at));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += written;
    at += static_cast<std::uint64_t>(written);
    count -= static_cast<std::size_t>(written);
  }
  return 0;
}

// One chunk on its way: plaintext, then ciphertext in place (with the tag after the last).
struct Chunk {
  std::vector<std::uint8_t> bytes;
  std::size_t length = 0;
  std::uint64_t index = 0;  // its place in the file
  bool last = false;
};

// The chunks between the threads: free ones go to the reader, full ones to the writers,
// in any order. The writers close it once the last chunk and every one before it are
// written; any side closes it on a failure, with the reason the others then give up on.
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
  void give_full(Chunk* chunk) {
    {
      const std::lock_guard guard(lock_);
      full_.push_back(chunk);
      ++sent_;
      if (chunk->last) last_sent_ = true;
    }
    changed_.notify_all();
  }
  // A writer wrote one; the last one written closes the pipe.
  void written() {
    const std::lock_guard guard(lock_);
    if (++written_ == sent_ && last_sent_) closed_ = true;
    changed_.notify_all();
  }

  // Wakes every side; the first reason given is kept.
  void close(std::optional<std::string> failure = std::nullopt) {
    const std::lock_guard guard(lock_);
    closed_ = true;
    if (failure && !failure_) failure_ = std::move(failure);
    changed_.notify_all();
  }
  std::optional<std::string> failure() {
    const std::lock_guard guard(lock_);
    return failure_;
  }

 private:
  // Nothing once closed and empty, or on a failure.
  Chunk* take(std::deque<Chunk*>& from) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return !from.empty() || closed_; });
    if (from.empty() || failure_) return nullptr;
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
  std::uint64_t sent_ = 0;
  std::uint64_t written_ = 0;
  bool last_sent_ = false;
  bool closed_ = false;
  std::optional<std::string> failure_;
};

// Where each part of the text goes: `before` at the start, each chunk's Base64 after it
// at its index, `after` behind the last.
struct Layout {
  std::uint64_t start;
  std::uint64_t before_bytes;
  std::uint64_t chunk_text_bytes;
  std::uint64_t chunk_at(std::uint64_t index) const { return start + before_bytes + index * chunk_text_bytes; }
};

// Encodes and writes full chunks, each at its place, as they come. One of several threads.
void write_chunks(int fd, const SealRequest& request, ChunkPipe& pipe, const Layout& layout,
                  const SealOptions& options) {
  const auto put = [&](const std::uint8_t* bytes, std::size_t count, std::uint64_t at) {
    if (const int failure = write_fully_at(fd, bytes, count, at)) {
      pipe.close("cannot write the encrypted file: " + system_text(failure));
      return false;
    }
    // Starts the disk's work now, so that the flush of a later save has little left to do.
    if (options.start_writeback) {
      (void)::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(count), SYNC_FILE_RANGE_WRITE);
    }
    if (options.progress) options.progress->written += count;
    return true;
  };
  std::vector<std::uint8_t> encoded(base64_length(options.chunk_bytes + kGcmTagBytes) + 1);
  while (Chunk* chunk = pipe.take_full()) {
    const int count = EVP_EncodeBlock(encoded.data(), chunk->bytes.data(), static_cast<int>(chunk->length));
    const std::uint64_t at = layout.chunk_at(chunk->index);
    const bool last = chunk->last;
    pipe.give_free(chunk);
    if (!put(encoded.data(), static_cast<std::size_t>(count), at)) return;
    if (last && !put(reinterpret_cast<const std::uint8_t*>(request.after.data()), request.after.size(),
                     at + static_cast<std::uint64_t>(count))) {
      return;
    }
    pipe.written();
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
  for (std::uint64_t index = 0;; ++index) {
    if (options.stop && options.stop->load()) return Done::failure(std::string(kSealStopped));
    Chunk* chunk = pipe.take_free();
    if (!chunk) return {};  // a writer failed and says why
    chunk->index = index;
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
      options.chunks_in_flight < 1 || options.writers < 1) {
    return Done::failure("the chunks of an encryption are whole multiples of 48 bytes, with a writer or more");
  }
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), gcm_for(request.key.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(request.iv.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, request.key.data(), request.iv.data()) != 1) {
    return Done::failure("the cipher failed");
  }
  // The context holds its own key schedule now.
  request.key.wipe();

  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  const Layout layout{start < 0 ? 0 : static_cast<std::uint64_t>(start), request.before.size(),
                      options.chunk_bytes / 3 * 4};
  if (const int failure = write_fully_at(fd, reinterpret_cast<const std::uint8_t*>(request.before.data()),
                                         request.before.size(), layout.start)) {
    return Done::failure("cannot write the encrypted file: " + system_text(failure));
  }
  if (options.progress) options.progress->written += request.before.size();

  ChunkPipe pipe(options.chunks_in_flight + options.writers, options.chunk_bytes);
  std::vector<std::thread> writers;
  const auto end_writers = [&] {
    for (auto& writer : writers) writer.join();
  };
  try {
    for (std::size_t i = 0; i < options.writers; ++i) {
      writers.emplace_back([&] {
        try {
          write_chunks(fd, request, pipe, layout, options);
        } catch (const std::exception& error) {
          pipe.close(error.what());
        }
      });
    }
  } catch (const std::system_error& error) {
    pipe.close(std::string("cannot start the encryption: ") + error.what());
    end_writers();
    return Done::failure(*pipe.failure());
  }
  Done sealed = [&] {
    try {
      return seal_chunks(context.get(), source, pipe, options);
    } catch (const std::exception& error) {
      return Done::failure(error.what());
    }
  }();
  // A failure here stops the writers; a writer that failed has closed the pipe already.
  if (!sealed.ok()) pipe.close(sealed.error());
  end_writers();
  if (auto failure = pipe.failure()) return Done::failure(*failure);
  return {};
}

}  // namespace drevanto::crypto
