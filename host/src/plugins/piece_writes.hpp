// Writes that arrive as pieces: begun once (every check of a write, the temporary
// file made), then pieces at their offsets in any order and from several requests
// at once, then ended (the pieces must cover the file exactly) or aborted. Each
// write is known by a random token that the page holds, and belongs to the window
// that began it: a window holds a few at most, and a write nobody touches for a
// while, or whose page went away, is given up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/file_writer.hpp"

namespace drevanto::plugins {

inline constexpr std::string_view kNoWriteForId = "no file write in progress for this id";
// Each holds descriptors and a temporary file; the page has one open per save.
inline constexpr std::size_t kOpenWritesPerWindow = 16;
// The page sends the next piece as soon as one is answered.
inline constexpr std::chrono::seconds kIdleWriteLimit{120};
// How many writes no longer open are remembered, for the requests that come after
// their end (an abort after the end, an end after a failed piece); the page asks at once.
inline constexpr std::size_t kRememberedOutcomes = 64;

class PieceWrites {
 public:
  using Clock = std::chrono::steady_clock;

  PieceWrites() = default;
  PieceWrites(const PieceWrites&) = delete;
  PieceWrites& operator=(const PieceWrites&) = delete;
  ~PieceWrites();

  // Keeps the writer open under a new token for the window `owner` and gives the
  // token; refused when the window already holds kOpenWritesPerWindow.
  shell::Result<std::string> begin(std::unique_ptr<FileWriter> writer, std::string owner);
  // Writes the body at `offset`. A failed piece ends the whole write; a piece that
  // comes after it (several travel at once) answers that piece's failure.
  shell::Result<void> piece(std::string_view token, std::uint64_t offset, shell::ByteSource& body);
  // Once the pieces still being written are done: checks that they cover [0, size)
  // exactly, then puts the file in place. Forgets the token either way. After a
  // failed piece, says that a piece failed.
  shell::Result<void> end(std::string_view token, std::uint64_t size);
  // Gives the write up. An unknown token is already given up; a write whose end
  // came first, or is running, is not: the answer says whether that end put the
  // file in place.
  shell::Result<void> abort(std::string_view token);

  // Gives up every write of the window `owner` that is not ending.
  void abort_all_of(std::string_view owner);
  // Gives up every write that no request has touched for `idle` or longer by `now`.
  void abort_idle(Clock::duration idle, Clock::time_point now = Clock::now());

 private:
  struct OpenWrite;
  // How a write that is no longer open went.
  struct Outcome {
    bool written;  // else a piece failed
    std::string shown_path;
    std::string failure;  // the failed piece's answer
  };
  // The write under `token`, counted as busy until released; nothing when unknown or ending.
  std::shared_ptr<OpenWrite> acquire(std::string_view token);
  // Forgets the write, remembering how it went when it did not just end for nothing.
  void forget(std::string_view token, const std::shared_ptr<OpenWrite>& write, std::optional<Outcome> outcome);
  // How the write under `token` went, when it is remembered. Under lock_.
  const Outcome* outcome_of(std::string_view token) const;

  std::mutex lock_;
  std::map<std::string, std::shared_ptr<OpenWrite>, std::less<>> writes_;
  std::map<std::string, Outcome, std::less<>> outcomes_;
  std::deque<std::string> outcome_order_;  // oldest first
};

}  // namespace drevanto::plugins
