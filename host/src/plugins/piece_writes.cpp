/*
 * Keeps this run's piecewise writes in a token-keyed map under lock_, each write with its own
 * mutex and condition variable, always locked after lock_. begin stores the writer under a fresh
 * random token; piece marks the write busy, writes at the offset and records the range; end marks
 * the write ending, waits until no piece is busy, checks coverage and commits. abort, abort_all_of
 * and abort_idle remove writes that are not ending and discard them. A write leaving the map may
 * leave an Outcome in a bounded FIFO, so later requests for its token learn whether the file was
 * written or a piece failed.
 */
#include "plugins/piece_writes.hpp"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <utility>
#include <vector>

#include "shell/random_token.hpp"

namespace drevanto::plugins {

namespace {

struct Piece {
  std::uint64_t offset;
  std::uint64_t length;
};

// Why the pieces are not exactly [0, size), or nothing when they are.
std::optional<std::string> coverage_fault(std::vector<Piece> pieces, std::uint64_t size) {
  // The pieces are a sorted copy, and covered is the end of the unbroken run from byte 0. Size 10
  // with pieces {4,6},{0,4}: covered becomes 4, then 10, so there is no fault.
  std::ranges::sort(pieces, {}, &Piece::offset);
  std::uint64_t covered = 0;
  for (const auto& piece : pieces) {
    // {0,4},{5,5} stops here with byte 4; {0,4},{3,7} stops at the next line with an overlap at
    // byte 3.
    if (piece.offset > covered) return "no piece covers byte " + std::to_string(covered);
    if (piece.offset < covered) return "pieces overlap at byte " + std::to_string(piece.offset);
    covered = piece.offset + piece.length;
  }
  // With no pieces at all covered stays 0, so a size of 0 passes and any larger size is refused at
  // byte 0.
  if (covered < size) return "no piece covers byte " + std::to_string(covered);
  if (covered > size) {
    return "the pieces reach byte " + std::to_string(covered) + ", past the size " + std::to_string(size);
  }
  return std::nullopt;
}

std::string written_too_late(const std::string& shown_path) {
  return "too late to abort: the write had ended and the file at path: " + shown_path + " was written";
}

std::string piece_failed(const std::string& shown_path) {
  return write_error(shown_path, "a piece of this write failed");
}

}  // namespace

// writer and owner never change; every other field is guarded by lock. Held through shared_ptr, so
// piece, end and abort keep using it after it leaves the map.
struct PieceWrites::OpenWrite {
  OpenWrite(std::unique_ptr<FileWriter> file, std::string window)
      : writer(std::move(file)), owner(std::move(window)), last_used(Clock::now()) {}

  const std::unique_ptr<FileWriter> writer;
  const std::string owner;
  std::mutex lock;
  std::condition_variable changed;
  int busy = 0;  // pieces being written now
  bool failed = false;
  bool ending = false;
  std::optional<bool> placed;  // set when the end is done: whether the file is in place
  Clock::time_point last_used;
  std::vector<Piece> pieces;  // the pieces written whole
};

PieceWrites::~PieceWrites() = default;

// Counts the owner's open writes across the whole map and draws tokens until one is not already
// open.
shell::Result<std::string> PieceWrites::begin(std::unique_ptr<FileWriter> writer, std::string owner) {
  const std::lock_guard guard(lock_);
  const auto held = std::ranges::count_if(writes_, [&](const auto& entry) { return entry.second->owner == owner; });
  if (static_cast<std::size_t>(held) >= kOpenWritesPerWindow) {
    return shell::Result<std::string>::failure("too many file writes open in this window (" +
                                               std::to_string(kOpenWritesPerWindow) +
                                               "): end or abort one before beginning another");
  }
  std::string token;
  do {
    token = shell::random_token();
  } while (writes_.contains(token));
  writes_.emplace(token, std::make_shared<OpenWrite>(std::move(writer), std::move(owner)));
  return token;
}

// An ending write is refused, so no piece starts after end began waiting. busy is raised under
// both locks, so end's wait for zero counts this piece.
std::shared_ptr<PieceWrites::OpenWrite> PieceWrites::acquire(std::string_view token) {
  const std::lock_guard guard(lock_);
  const auto found = writes_.find(token);
  if (found == writes_.end()) return nullptr;
  const std::lock_guard busy_guard(found->second->lock);
  if (found->second->ending) return nullptr;
  ++found->second->busy;
  return found->second;
}

// Erases only when the map still holds this very write, so a write that was already removed
// records no outcome. At kRememberedOutcomes the oldest outcome is dropped first.
void PieceWrites::forget(std::string_view token, const std::shared_ptr<OpenWrite>& write,
                         std::optional<Outcome> outcome) {
  const std::lock_guard guard(lock_);
  const auto found = writes_.find(token);
  if (found == writes_.end() || found->second != write) return;
  writes_.erase(found);
  if (!outcome) return;
  if (outcome_order_.size() >= kRememberedOutcomes) {
    outcomes_.erase(outcome_order_.front());
    outcome_order_.pop_front();
  }
  outcome_order_.emplace_back(token);
  outcomes_.emplace(token, std::move(*outcome));
}

const PieceWrites::Outcome* PieceWrites::outcome_of(std::string_view token) const {
  const auto found = outcomes_.find(token);
  return found == outcomes_.end() ? nullptr : &found->second;
}

// For an unknown token, a remembered failed write answers with its failed piece's error; anything
// else answers kNoWriteForId.
shell::Result<void> PieceWrites::piece(std::string_view token, std::uint64_t offset, shell::ByteSource& body) {
  const auto write = acquire(token);
  if (!write) {
    const std::lock_guard guard(lock_);
    const Outcome* outcome = outcome_of(token);
    return shell::Result<void>::failure(outcome && !outcome->written ? outcome->failure : std::string(kNoWriteForId));
  }
  std::uint64_t written = 0;
  auto result = write->writer->write_at(offset, body, written);
  const bool failed = !result.ok();
  if (failed) {
    // Later pieces then find no write, and the end learns why.
    forget(token, write, Outcome{false, write->writer->shown_path(), result.error()});
    write->writer->discard();
  }
  {
    const std::lock_guard guard(write->lock);
    --write->busy;
    write->last_used = Clock::now();
    if (failed) {
      write->failed = true;
    } else if (written > 0) {
      write->pieces.push_back({offset, written});
    }
  }
  // Wakes an end waiting for busy to reach zero.
  write->changed.notify_all();
  return result;
}

// ending is set under both locks: acquire then refuses new pieces, a second end gets
// kNoWriteForId, and abort waits for the result instead of discarding.
shell::Result<void> PieceWrites::end(std::string_view token, std::uint64_t size) {
  using Ended = shell::Result<void>;
  std::shared_ptr<OpenWrite> write;
  {
    const std::lock_guard guard(lock_);
    const auto found = writes_.find(token);
    if (found == writes_.end()) {
      const Outcome* outcome = outcome_of(token);
      return Ended::failure(outcome && !outcome->written ? piece_failed(outcome->shown_path)
                                                         : std::string(kNoWriteForId));
    }
    const std::lock_guard write_guard(found->second->lock);
    if (found->second->ending) return Ended::failure(std::string(kNoWriteForId));
    found->second->ending = true;
    write = found->second;
  }
  // Still under its token, so an abort that comes meanwhile learns how the end went.
  const auto ended = [&]() -> Ended {
    std::unique_lock guard(write->lock);
    write->changed.wait(guard, [&] { return write->busy == 0; });
    FileWriter& writer = *write->writer;
    if (write->failed) return Ended::failure(piece_failed(writer.shown_path()));
    if (auto fault = coverage_fault(write->pieces, size)) {
      writer.discard();
      return Ended::failure(write_error(writer.shown_path(), *fault));
    }
    return writer.commit(size);
  }();
  {
    const std::lock_guard guard(write->lock);
    // placed tells a waiting abort whether the file was put in place.
    write->placed = ended.ok();
  }
  write->changed.notify_all();
  // Only a successful end is remembered, as written.
  forget(token, write, ended.ok() ? std::optional<Outcome>(Outcome{true, write->writer->shown_path()}) : std::nullopt);
  return ended;
}

// An unknown token counts as given up, except when it is remembered as written: an abort after a
// successful end answers with the too-late error.
shell::Result<void> PieceWrites::abort(std::string_view token) {
  std::shared_ptr<OpenWrite> write;
  {
    const std::lock_guard guard(lock_);
    const auto found = writes_.find(token);
    if (found == writes_.end()) {
      const Outcome* outcome = outcome_of(token);
      if (outcome && outcome->written) return shell::Result<void>::failure(written_too_late(outcome->shown_path));
      return {};
    }
    write = found->second;
    const std::lock_guard write_guard(write->lock);
    // An ending write stays in the map so that end's own forget can still find and remove it.
    if (!write->ending) writes_.erase(found);
  }
  std::unique_lock guard(write->lock);
  if (!write->ending) {
    guard.unlock();
    write->writer->discard();
    return {};
  }
  // If the end failed, no file was placed and the abort succeeds.
  write->changed.wait(guard, [&] { return write->placed.has_value(); });
  if (!*write->placed) return {};
  return shell::Result<void>::failure(written_too_late(write->writer->shown_path()));
}

void PieceWrites::abort_all_of(std::string_view owner) {
  std::vector<std::shared_ptr<OpenWrite>> given_up;
  {
    const std::lock_guard guard(lock_);
    std::erase_if(writes_, [&](const auto& entry) {
      const std::lock_guard write_guard(entry.second->lock);
      if (entry.second->owner != owner || entry.second->ending) return false;
      given_up.push_back(entry.second);
      return true;
    });
  }
  // Discarded after lock_ is released, so other tokens are not held up by file work.
  for (const auto& write : given_up) write->writer->discard();
}

// Skips writes that are ending or have a piece running. last_used is updated by every piece: with
// idle 120 s, a write last touched 119 s before now is kept.
void PieceWrites::abort_idle(Clock::duration idle, Clock::time_point now) {
  std::vector<std::shared_ptr<OpenWrite>> given_up;
  {
    const std::lock_guard guard(lock_);
    std::erase_if(writes_, [&](const auto& entry) {
      const std::lock_guard write_guard(entry.second->lock);
      if (entry.second->ending || entry.second->busy > 0 || now - entry.second->last_used < idle) return false;
      given_up.push_back(entry.second);
      return true;
    });
  }
  for (const auto& write : given_up) write->writer->discard();
}

}  // namespace drevanto::plugins
