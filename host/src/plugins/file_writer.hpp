// The one place for the rules of writing a file for the page, whether the bytes come
// as one request body or as pieces: refuse what may not be written, put the bytes in
// a temporary file and move them into the target only when every byte is there, so a
// failure leaves the old file as it was (or no file).
//
// The temporary file sits beside the target and is renamed over it. When the target's
// folder takes no new files but the target itself is writable, the temporary file is
// staged in the staging folder and copied into the target at the end, after the
// target has been given the room the new content needs. That copy is recorded first
// (write_journal.hpp): a process that dies during it leaves the copy to the next run,
// which finishes it, so only a disk that fails during the copy can damage the old file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "plugins/disk_io.hpp"
#include "plugins/write_journal.hpp"
#include "shell/invoke.hpp"
#include "shell/result.hpp"

namespace drevanto::plugins {

std::string open_error(const std::string& path, const std::string& why);
std::string write_error(const std::string& path, const std::string& why);

// The temporary files of writes still running. Each is known with its folder held
// open, so neither the end of the process nor a folder renamed or replaced by a
// link meanwhile can leave one behind or send its rename elsewhere.
class TemporaryFiles {
 public:
  TemporaryFiles() = default;
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;

  // Where the bytes for a target in a folder that takes no new files are staged,
  // and the writes are recorded; made when first needed. Without one such a target
  // cannot be written.
  void set_staging_folder(std::string folder) { journal_.set_folder(std::move(folder)); }
  // The staging folder, open as a folder; not valid, with errno set, when it cannot be.
  Descriptor open_staging_folder() { return journal_.open_folder(); }
  WriteJournal& journal() { return journal_; }

  // A file made by create.
  struct Made {
    std::uint64_t key = 0;  // what this list knows it by
    std::string id;         // its write's id, which ends its name
    std::string name;
  };
  // Creates a new, empty hidden file in the open folder `folder` (at `folder_path`),
  // named after `target_name` but short enough for any name, and remembers it; a
  // record in the staging folder names it for a later run, should this process die
  // first (a write goes on without one when the staging folder cannot take it).
  // Gives its descriptor, or -1 with errno set; after remove_all, ECANCELED.
  int create_beside(int folder, const std::string& folder_path, const std::string& target_name, mode_t mode,
                    Made& made);
  // The same, in the open staging folder `staging`, where its name alone tells a later run whose it is.
  int create_staged(int staging, const std::string& target_name, Made& made);
  // Gives the unnamed file `fd` a hidden name in the open folder `folder`, as
  // create_beside names one, with its record; gives a descriptor of its own for it,
  // or -1 with errno set.
  int link_beside(int folder, const std::string& folder_path, const std::string& target_name, int fd, Made& made);
  // Renames the file over `name` in the open folder `to`, and forgets it. 0 or the errno.
  int rename_over(std::uint64_t key, int to, const std::string& name);
  // Marks a staged file as being copied into its target, so that the end of the
  // process leaves it to the next run with its copy record. False, with nothing
  // marked, once the end of the process has removed it.
  bool begin_copy(std::uint64_t key);
  void end_copy(std::uint64_t key);
  // Removes the file and forgets it.
  void remove(std::uint64_t key);
  // Removes every remembered file but those being copied, and refuses new ones. Any thread.
  void remove_all();

  // For tests: called with the folder and the name as each file of a write gets a name
  // (its temporary file, and the target once renamed over), before anything else is
  // done to it. The product sets none.
  void set_named_hook(std::function<void(int folder, const std::string& name)> hook);

 private:
  struct Entry {
    Descriptor folder;
    std::string name;
    std::string id;
    Descriptor record_folder;  // the staging folder, when a record names the file
    bool copying = false;
  };
  // Makes the file (or names `unnamed`, when it is not -1) and remembers it.
  int create(int folder, const std::string* folder_path, const std::string& target_name, mode_t mode, int unnamed,
             Made& made);
  void drop(std::map<std::uint64_t, Entry>::iterator entry, bool unlink);

  WriteJournal journal_;
  std::mutex lock_;
  std::function<void(int, const std::string&)> named_hook_;
  std::map<std::uint64_t, Entry> files_;
  std::uint64_t next_key_ = 0;
  bool closed_ = false;
};

// One write to one target. Bytes may be written from several threads at once;
// commit and discard are called once, when no bytes are being written.
class FileWriter {
 public:
  // A whole body may go to a pipe or a device; pieces only to a regular file.
  enum class Road { Whole, Pieces };

  // Runs the checks of the file itself and creates the temporary file. `target` is
  // the path the scope admitted, links already resolved; error texts name `shown_path`.
  // Never blocks on the target (a pipe without a reader is refused).
  static shell::Result<std::unique_ptr<FileWriter>> open(const std::string& target, std::string shown_path,
                                                         TemporaryFiles& temporaries, Road road);
  // Puts the whole file `staged` (`size` bytes, made elsewhere) in the target's
  // place with every check of a write: linked into the target's folder when
  // it is an unnamed file on the same file system, else copied; flushed;
  // renamed over the old file, which any failure leaves as it was. `copied`
  // hears the bytes in place as they grow (once, all of them, for a link).
  static shell::Result<void> place(const std::string& target, std::string shown_path, TemporaryFiles& temporaries,
                                   int staged, std::uint64_t size,
                                   const std::function<void(std::uint64_t)>& copied = {});
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  const std::string& shown_path() const { return shown_path_; }

  // The whole body, from the start, in order. Gives the number of bytes or the error text.
  shell::Result<std::uint64_t> write_all(shell::ByteSource& body);
  // A piece of the file at `offset`; `written` counts the bytes that reached the file.
  shell::Result<void> write_at(std::uint64_t offset, shell::ByteSource& body, std::uint64_t& written);
  // Makes a file of `size` bytes, flushes it to disk and puts it in the target's place,
  // provided the target's folder is still where it was when the write began.
  shell::Result<void> commit(std::uint64_t size);
  // Gives the write up: the temporary file goes, the target stays as it was.
  void discard();

 private:
  // How the bytes reach the target.
  enum class Placing {
    Rename,  // a temporary file beside the target, renamed over it
    CopyIn,  // a temporary file in the staging folder, copied into the target
    Direct,  // a pipe or a device, written as the bytes come
  };
  FileWriter(int fd, Descriptor folder, std::string folder_path, std::string name, std::string shown_path,
             Placing placing, TemporaryFiles::Made temporary, TemporaryFiles& temporaries);

  shell::Result<void> copy_in(std::uint64_t size);
  bool link_from(int staged);
  shell::Result<void> copy_from(int staged, std::uint64_t size, const std::function<void(std::uint64_t)>& copied);
  bool folder_moved() const;

  int fd_;             // the temporary file, or the target itself when Direct; closed by commit
  Descriptor folder_;  // the target's folder, held open
  const std::string folder_path_;
  const std::string name_;  // the target's name in its folder
  const std::string shown_path_;
  const Placing placing_;
  TemporaryFiles::Made temporary_;  // the temporary file, unless Direct
  TemporaryFiles& temporaries_;
  std::atomic<bool> finished_{false};  // committed or discarded
};

}  // namespace drevanto::plugins
