// The host's jobs on a large file: a create reads a picked file once and
// writes its .vault (the page's texts around the Base64 of its AES-GCM
// ciphertext and tag) into an unnamed staged file in the cache folder, on a
// thread of its own. Each job belongs to the window that started it and is
// known by a random token the page holds; a window runs one create at a time
// and holds a few jobs at most; a newer create replaces the staged file of
// the one before; its page going away ends its jobs and drops their files.
// The key lives only in the job's request and the cipher's context, and is
// wiped however the job ends. Plain C++ (no GTK).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sealed_text.hpp"
#include "shell/descriptor.hpp"
#include "shell/invoke.hpp"
#include "shell/picks.hpp"
#include "shell/result.hpp"

namespace drevanto::plugins {

inline constexpr std::string_view kNoJobForId = "no job of this window has this id";
// Running or staged; a page has one create's file at a time.
inline constexpr std::size_t kJobsPerWindow = 4;
// Progress requests one job keeps waiting; more are answered at once.
inline constexpr std::size_t kWaitersPerJob = 4;
// Base64 characters one text request gives at most.
inline constexpr std::uint64_t kTextPerCall = std::uint64_t(16) << 20;

// How far a job is, as the page reads it.
struct JobProgress {
  std::uint64_t sealed = 0;   // plaintext bytes enciphered
  std::uint64_t size = 0;     // plaintext bytes in all
  std::uint64_t written = 0;  // staged bytes written
  bool done = false;          // the staged file is whole
};

// What a create is given, checked: the pick, the key, the IV and the texts.
struct CreateOrder {
  std::shared_ptr<const shell::PickedFile> pick;
  crypto::SealRequest seal;
};

class VaultJobs {
 public:
  VaultJobs() = default;
  VaultJobs(const VaultJobs&) = delete;
  VaultJobs& operator=(const VaultJobs&) = delete;
  ~VaultJobs();

  // Where staged files are made; made when first needed.
  void set_staging_folder(std::string folder);
  // Chunk sizes for the cipher (tests make them small).
  void set_seal_options(crypto::SealOptions options);
  // Runs on a create's thread after each chunk (tests hold a job there, until
  // they let it go or it is stopped).
  using ChunkHook = std::function<void(const std::atomic<bool>& stop)>;
  void set_chunk_hook(ChunkHook hook);

  // Checks that the pick is unchanged, stages an unnamed file with room for
  // the whole .vault and starts the create on its own thread; gives the job's
  // token. The order, and its key, is wiped on every path.
  shell::Result<std::string> start_create(std::string_view owner, CreateOrder order);

  // Answers with the job's progress once it has enciphered more than `after`
  // bytes or ended; a failed job rejects with its error and is forgotten.
  void progress(std::string_view owner, std::string_view token, std::uint64_t after, shell::InvokeResponder responder);
  // Ends the job and drops its file; an unknown token is ended already.
  void cancel(std::string_view owner, std::string_view token);
  // The finished job's staged file, open, and its size; kept alive while held.
  struct Staged {
    std::shared_ptr<void> holder;
    int fd = -1;
    std::uint64_t size = 0;
    std::mutex* lock = nullptr;  // one use of the file at a time
  };
  shell::Result<Staged> staged(std::string_view owner, std::string_view token);
  // Base64 characters [from, from + length) of a finished create's ciphertext,
  // for the page to keep; at most kTextPerCall of them.
  shell::Result<std::string> text(std::string_view owner, std::string_view token, std::optional<std::uint64_t> slice,
                                  std::uint64_t from, std::uint64_t length);

  // Ends every job of the window: its page went away.
  void end_all_of(std::string_view owner);
  // Ends every job and waits for their threads; the process is ending.
  void end_all();

  std::size_t count_of(std::string_view owner) const;

 private:
  struct Job;
  void forget(const std::shared_ptr<Job>& job);
  void run(std::shared_ptr<Job> job, crypto::SealRequest seal);

  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_;
  std::string staging_folder_;
  crypto::SealOptions seal_options_;
  ChunkHook chunk_hook_;
  // Threads still running, for end_all.
  std::condition_variable threads_ended_;
  std::size_t threads_ = 0;
};

}  // namespace drevanto::plugins
