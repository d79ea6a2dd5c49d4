#include "plugins/piece_writes.hpp"

#include <sys/random.h>

#include <algorithm>
#include <condition_variable>
#include <utility>
#include <vector>

namespace drevanto::plugins {

namespace {

// 128 random bits from the kernel, as 32 hex digits: a page cannot guess another write's token.
std::string new_token() {
  std::uint8_t bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t count = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (count > 0) filled += static_cast<std::size_t>(count);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const auto byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 15];
  }
  return token;
}

struct Piece {
  std::uint64_t offset;
  std::uint64_t length;
};

// Why the pieces are not exactly [0, size), or nothing when they are.
std::optional<std::string> coverage_fault(std::vector<Piece> pieces, std::uint64_t size) {
  std::ranges::sort(pieces, {}, &Piece::offset);
  std::uint64_t covered = 0;
  for (const auto& piece : pieces) {
    if (piece.offset > covered) return "no piece covers byte " + std::to_string(covered);
    if (piece.offset < covered) return "pieces overlap at byte " + std::to_string(piece.offset);
    covered = piece.offset + piece.length;
  }
  if (covered < size) return "no piece covers byte " + std::to_string(covered);
  if (covered > size) {
    return "the pieces reach byte " + std::to_string(covered) + ", past the size " + std::to_string(size);
  }
  return std::nullopt;
}

}  // namespace

struct PieceWrites::OpenWrite {
  explicit OpenWrite(std::unique_ptr<FileWriter> file) : writer(std::move(file)) {}

  const std::unique_ptr<FileWriter> writer;
  std::mutex lock;
  std::condition_variable idle;
  int busy = 0;  // pieces being written now
  bool failed = false;
  std::vector<Piece> pieces;  // the pieces written whole
};

PieceWrites::~PieceWrites() = default;

std::string PieceWrites::begin(std::unique_ptr<FileWriter> writer) {
  auto write = std::make_shared<OpenWrite>(std::move(writer));
  const std::lock_guard guard(lock_);
  std::string token;
  do {
    token = new_token();
  } while (writes_.contains(token));
  writes_.emplace(token, std::move(write));
  return token;
}

std::shared_ptr<PieceWrites::OpenWrite> PieceWrites::acquire(std::string_view token) {
  const std::lock_guard guard(lock_);
  const auto found = writes_.find(token);
  if (found == writes_.end()) return nullptr;
  const std::lock_guard busy_guard(found->second->lock);
  ++found->second->busy;
  return found->second;
}

std::shared_ptr<PieceWrites::OpenWrite> PieceWrites::take(std::string_view token) {
  const std::lock_guard guard(lock_);
  const auto found = writes_.find(token);
  if (found == writes_.end()) return nullptr;
  auto write = std::move(found->second);
  writes_.erase(found);
  return write;
}

shell::Result<void> PieceWrites::piece(std::string_view token, std::uint64_t offset, shell::ByteSource& body) {
  const auto write = acquire(token);
  if (!write) return shell::Result<void>::failure(std::string(kNoWriteForId));
  std::uint64_t written = 0;
  auto result = write->writer->write_at(offset, body, written);
  const bool failed = !result.ok();
  if (failed) {
    // Later pieces and the end then find no write.
    take(token);
    write->writer->discard();
  }
  {
    const std::lock_guard guard(write->lock);
    --write->busy;
    if (failed) {
      write->failed = true;
    } else if (written > 0) {
      write->pieces.push_back({offset, written});
    }
  }
  write->idle.notify_all();
  return result;
}

shell::Result<void> PieceWrites::end(std::string_view token, std::uint64_t size) {
  using Ended = shell::Result<void>;
  const auto write = take(token);
  if (!write) return Ended::failure(std::string(kNoWriteForId));
  std::unique_lock guard(write->lock);
  write->idle.wait(guard, [&] { return write->busy == 0; });
  FileWriter& writer = *write->writer;
  if (write->failed) return Ended::failure(write_error(writer.shown_path(), "a piece of this write failed"));
  if (auto fault = coverage_fault(write->pieces, size)) {
    writer.discard();
    return Ended::failure(write_error(writer.shown_path(), *fault));
  }
  return writer.commit(size);
}

void PieceWrites::abort(std::string_view token) {
  if (const auto write = take(token)) write->writer->discard();
}

}  // namespace drevanto::plugins
