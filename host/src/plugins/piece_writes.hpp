// Writes that arrive as pieces: begun once (every check of a write, the temporary
// file made), then pieces at their offsets in any order and from several requests
// at once, then ended (the pieces must cover the file exactly) or aborted. Each
// write is known by a random token that the page holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "plugins/file_writer.hpp"

namespace drevanto::plugins {

inline constexpr std::string_view kNoWriteForId = "no file write in progress for this id";

class PieceWrites {
 public:
  PieceWrites() = default;
  PieceWrites(const PieceWrites&) = delete;
  PieceWrites& operator=(const PieceWrites&) = delete;
  ~PieceWrites();

  // Keeps the writer open under a new token and gives the token.
  std::string begin(std::unique_ptr<FileWriter> writer);
  // Writes the body at `offset`. A failed piece ends the whole write.
  shell::Result<void> piece(std::string_view token, std::uint64_t offset, shell::ByteSource& body);
  // Once the pieces still being written are done: checks that they cover [0, size)
  // exactly, then puts the file in place. Forgets the token either way.
  shell::Result<void> end(std::string_view token, std::uint64_t size);
  // Gives the write up. An unknown token is already given up.
  void abort(std::string_view token);

 private:
  struct OpenWrite;
  // The write under `token`, counted as busy until released; nothing when unknown.
  std::shared_ptr<OpenWrite> acquire(std::string_view token);
  std::shared_ptr<OpenWrite> take(std::string_view token);

  std::mutex lock_;
  std::map<std::string, std::shared_ptr<OpenWrite>, std::less<>> writes_;
};

}  // namespace drevanto::plugins
