// What the writes of a run leave on disk while they run, kept in the staging folder so
// that the next run can finish or clear it after this process dies at any moment.
//
// Every write is known on disk by its id, "drevanto-PID-N-R" (the writing process, a
// count and a random number), which ends the name of its temporary file. A temporary
// file beside a target has a record (".ID.temporary") that names it, made before the
// file and removed after it; a staged file is known by its name alone. Before a staged file
// is copied over its target, a copy record (".ID.copy") names the target with the
// size and the time it had, and is flushed with its folder; it is removed only once
// the copied target is flushed. A copy is the same bytes however often it is made, so
// the next run finishes every recorded copy whose target is still the recorded file
// and then removes what the writes of processes no longer running left: only files
// whose names hold the id of their record, or staged files, so nothing that another
// program made is touched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/disk_io.hpp"

namespace drevanto::plugins {

// A new write id for this process.
std::string new_write_id();

// The steps of a staged copy, in order.
enum class CopyStep {
  Recorded,  // the copy record is on disk; no byte of the target has changed
  Copying,   // a chunk of the new content is in the target (reached after each)
  Copied,    // every byte is in the target, not yet cut to its size nor flushed
  Flushed,   // the target is whole and flushed; the copy record still stands
};

// The target of a staged copy, as it was before the copy began.
struct CopyRecord {
  std::string staged;  // the staged file's name in the staging folder
  std::string target;  // the file copied over, its folder's links resolved
  std::string shown;   // the target as the page named it
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t old_size = 0;
  std::timespec old_time{};  // its modification time
  std::uint64_t size = 0;    // the new content's
};

class WriteJournal {
 public:
  WriteJournal() = default;
  WriteJournal(const WriteJournal&) = delete;
  WriteJournal& operator=(const WriteJournal&) = delete;

  // The staging folder, where staged files and the records live; empty until set.
  void set_folder(std::string folder);
  std::string folder() const;
  // The folder, made private to the user when missing, open as a folder; not valid,
  // with errno set, when it cannot be.
  Descriptor open_folder() const;

  // Records that write `id` has its temporary file at `path`, in the open staging folder
  // `folder`. Not flushed: a record lost with the machine's power leaves one hidden file
  // behind, while the flush would cost every write. 0 or the errno.
  int note_temporary(int folder, const std::string& id, const std::string& path) const;
  // Removes that record.
  void forget_temporary(int folder, const std::string& id) const;

  // Records that the staged file of write `id` is about to be copied over its target,
  // in the open staging folder `folder`, flushed with the folder. 0 or the errno.
  int note_copy(int folder, const std::string& id, const CopyRecord& record) const;
  // Removes the copy record, flushed with the folder.
  void forget_copy(int folder, const std::string& id) const;

  // For tests: called at each step of a staged copy, so that a test may end the
  // process there. The product sets none.
  void set_copy_step_hook(std::function<void(CopyStep)> hook);
  void reached(CopyStep step) const;

  // At start-up, before this process begins any write (names that hold its own pid are
  // an earlier run's): finishes the recorded copies of processes that no longer run,
  // then removes their records, staged files and temporary files. Gives the paths, as
  // the page named them, of the copies that could not be finished.
  std::vector<std::string> finish_interrupted() const;

 private:
  mutable std::mutex lock_;
  std::string folder_;
  std::function<void(CopyStep)> hook_;
};

// Copies [0, size) of `staged` over `target` in place, cuts the target to `size` and
// flushes it. Room first: a disk too full for the new content is found before any old
// byte changes. `touched` says whether the target may have changed. 0 or the errno.
int copy_over(int staged, int target, std::uint64_t size, const WriteJournal& journal, bool& touched);

}  // namespace drevanto::plugins
