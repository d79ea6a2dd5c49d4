// The one place for the rules of writing a file for the page, whether the bytes come
// as one request body or as pieces: refuse what may not be written, put the bytes in
// a temporary file beside the target, flush it and rename it over the target only
// when every byte is there, so a failure leaves the old file (or none).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "shell/invoke.hpp"
#include "shell/result.hpp"

namespace drevanto::plugins {

std::string open_error(const std::string& path, const std::string& why);
std::string write_error(const std::string& path, const std::string& why);

// The temporary files of writes still running, so that the ones a process end cuts
// off are removed rather than left beside their targets.
class TemporaryFiles {
 public:
  TemporaryFiles() = default;
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;

  // Creates a new, empty file beside `target` (in the same folder, so the rename
  // stays on one file system) and remembers it. Gives its descriptor, or -1 with
  // errno set; after remove_all, ECANCELED.
  int create_beside(const std::string& target, mode_t mode, std::string& created);
  // The file was renamed or removed by its writer.
  void forget(const std::string& path);
  // Removes every remembered file and refuses new ones. Any thread.
  void remove_all();

 private:
  std::mutex lock_;
  std::set<std::string> paths_;
  bool closed_ = false;
};

// One write to one target. Bytes may be written from several threads at once;
// commit and discard are called once, when no bytes are being written.
class FileWriter {
 public:
  // Runs the checks of the file itself and creates the temporary file. `target` is
  // the path the scope admitted, links already resolved; error texts name `shown_path`.
  static shell::Result<std::unique_ptr<FileWriter>> open(const std::string& target, std::string shown_path,
                                                         TemporaryFiles& temporaries);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  const std::string& shown_path() const { return shown_path_; }

  // The whole body, from the start, in order. Gives the number of bytes or the error text.
  shell::Result<std::uint64_t> write_all(shell::ByteSource& body);
  // A piece of the file at `offset`; `written` counts the bytes that reached the file.
  shell::Result<void> write_at(std::uint64_t offset, shell::ByteSource& body, std::uint64_t& written);
  // Makes a file of `size` bytes, flushes it to disk and puts it in the target's place.
  shell::Result<void> commit(std::uint64_t size);
  // Gives the write up: the temporary file goes, the target stays as it was.
  void discard();

 private:
  FileWriter(int fd, std::string target, std::string temporary, std::string shown_path, bool regular,
             TemporaryFiles& temporaries);

  bool in_place() const { return temporary_.empty(); }

  int fd_;
  const std::string target_;
  const std::string temporary_;  // empty when the target is written in place
  const std::string shown_path_;
  const bool regular_;
  TemporaryFiles& temporaries_;
  std::atomic<bool> finished_{false};  // committed or discarded
};

}  // namespace drevanto::plugins
