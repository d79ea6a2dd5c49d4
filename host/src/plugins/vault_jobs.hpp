// The host's jobs on a large file, each on a thread of its own and staging
// its bytes in an unnamed file in the cache folder:
// - a create reads a picked file once and writes its .vault (the page's texts
//   around the Base64 of its AES-GCM ciphertext and tag);
// - a read reads a picked .vault once (vault_scan.hpp):
//   the text for the page to parse, and each ciphertext string's value staged
//   as a slice;
// - a decrypt deciphers a read's slice into a plaintext that only a verified
//   tag releases (to a save);
// - a fed decrypt does the same with Base64 the page hands over in order (a
//   vault the page keeps), one request after another, on the requests' threads.
// Each job belongs to the window that started it and is known by a random
// token the page holds; a window runs one create at a time and holds a few
// jobs at most; a newer create replaces the staged file of the one before; a
// read's decrypts end with it; its page going away ends its jobs and drops
// their files. A key lives only in the job's request and the cipher's
// context, and is wiped however the job ends. Plain C++ (no GTK).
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

#include "crypto/opened_text.hpp"
#include "crypto/sealed_text.hpp"
#include "shell/descriptor.hpp"
#include "shell/invoke.hpp"
#include "shell/picks.hpp"
#include "shell/result.hpp"

namespace drevanto::plugins {

inline constexpr std::string_view kNoJobForId = "no job of this window has this id";
// Running or staged: one create, and three opens of a read and a decrypt each.
inline constexpr std::size_t kJobsPerWindow = 7;
// A read's text, after its stand-ins, holds at most this many bytes.
inline constexpr std::size_t kReadTextMaxBytes = std::size_t(64) << 20;
// Progress requests one job keeps waiting; more are answered at once.
inline constexpr std::size_t kWaitersPerJob = 4;
// Base64 characters one text request gives at most.
inline constexpr std::uint64_t kTextPerCall = std::uint64_t(16) << 20;
// Far above the page's preview of a text file's start.
inline constexpr std::uint64_t kPreviewPerCall = 64 * 1024;

// How far a job is, as the page reads it.
struct JobProgress {
  std::uint64_t sealed = 0;            // bytes done: enciphered, read, or deciphered (Base64 characters)
  std::uint64_t size = 0;              // bytes in all
  std::uint64_t written = 0;           // staged bytes written
  bool done = false;                   // the staged file is whole
  std::optional<bool> opened;          // a decrypt's, once done: whether the tag verified
  std::optional<std::uint64_t> saved;  // once a save of the staged file began: its bytes in place
};

// What a create is given, checked: the pick, the key, the IV and the texts.
struct CreateOrder {
  std::shared_ptr<const shell::PickedFile> pick;
  crypto::SealRequest seal;
};

// What a decrypt is given: a read of this window, its slice, the key and the IV.
struct DecryptOrder {
  std::string read;
  std::uint64_t slice = 0;
  crypto::SecretBytes key;
  std::vector<std::uint8_t> iv;
};

// What a fed decrypt is given: the key and the IV.
struct FedDecryptOrder {
  crypto::SecretBytes key;
  std::vector<std::uint8_t> iv;
};

// What a finished read gives the page.
struct ReadHead {
  std::string text;                    // bytes, the page's UTF-8 to decode
  std::string marker;                  // "\0" + Base64 of 16 random bytes + "-"
  std::vector<std::uint64_t> lengths;  // each slice's, in bytes
  std::vector<bool> ascii;             // whether each slice's bytes are all ASCII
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
  // Checks that the pick is unchanged and starts its read on its own thread.
  shell::Result<std::string> start_read(std::string_view owner, std::shared_ptr<const shell::PickedFile> pick);
  // Starts the decryption of a finished read's slice; the key is wiped on every path.
  shell::Result<std::string> start_decrypt(std::string_view owner, DecryptOrder order);
  // Starts a decrypt that the page feeds; the key is wiped on every path.
  shell::Result<std::string> start_fed_decrypt(std::string_view owner, FedDecryptOrder order);
  // Deciphers the fed decrypt's next characters, which follow the `from` it was fed
  // before, from `text` to its end; the `last` ones end the job as a decrypt's
  // thread does. A failure fails the job.
  shell::Result<void> feed(std::string_view owner, std::string_view token, std::uint64_t from, bool last,
                           shell::ByteSource& text);
  // A finished read's text, marker and slices.
  shell::Result<ReadHead> head(std::string_view owner, std::string_view token);

  // Answers with the job's progress once it has enciphered more than `after`
  // bytes or ended; a failed job rejects with its error and is forgotten.
  void progress(std::string_view owner, std::string_view token, std::uint64_t after, shell::InvokeResponder responder);
  // Ends the job and drops its file (a read's decrypts too); an unknown token is ended already.
  void cancel(std::string_view owner, std::string_view token);
  // The finished job's staged file, open, and its size; kept alive while held.
  struct Staged {
    std::shared_ptr<void> holder;
    int fd = -1;
    std::uint64_t size = 0;
    std::mutex* lock = nullptr;  // one use of the file at a time
  };
  shell::Result<Staged> staged(std::string_view owner, std::string_view token);
  // A save of a staged file (its use held) that progress tells: while
  // `running` is held, progress {job, after} waits for more than `after`
  // bytes in place, as for a running job, and answers with them as `saved`.
  struct SaveMeter {
    std::function<void(std::uint64_t)> copied;  // the bytes in place so far
    std::shared_ptr<void> running;
  };
  SaveMeter meter_save(const Staged& staged);
  // Base64 characters [from, from + length) of a finished create's ciphertext,
  // or of a finished read's slice, for the page to keep (an import keeps a
  // slice unopened, as the page's own road does); at most kTextPerCall.
  // The first bytes (at most `length`, at most kPreviewPerCall) of a decrypt's
  // plaintext, once its tag verified, for the page's preview.
  shell::Result<std::string> preview(std::string_view owner, std::string_view token, std::uint64_t length);

  shell::Result<std::string> text(std::string_view owner, std::string_view token, std::optional<std::uint64_t> slice,
                                  std::uint64_t from, std::uint64_t length);

  // Ends every job of the window: its page went away.
  void end_all_of(std::string_view owner);
  // Ends every job and waits for their threads; the process is ending.
  void end_all();

  std::size_t count_of(std::string_view owner) const;

 private:
  struct Job;
  std::shared_ptr<Job> find(std::string_view owner, std::string_view token) const;
  void forget(const std::shared_ptr<Job>& job);
  // Gives the job its token and starts `work` on a thread of its own (none
  // without work); past the window's cap, the error. `replace` drops the
  // window's jobs it picks first.
  shell::Result<std::string> launch(std::shared_ptr<Job> job, std::function<void()> work,
                                    const std::function<bool(const Job&)>& replace = nullptr);
  // An unnamed file with room for the plaintext of `characters` of Base64.
  shell::Result<shell::Descriptor> stage_plaintext(std::uint64_t characters);
  void run_create(std::shared_ptr<Job> job, crypto::SealRequest seal);
  void run_read(std::shared_ptr<Job> job);
  void run_decrypt(std::shared_ptr<Job> job, std::shared_ptr<crypto::OpenedText> opener);
  // After each chunk: answers the waiters it satisfies and runs the hook.
  void chunk_done(Job& job, const ChunkHook& hook);
  // Keeps what a decrypt's end leaves: the plaintext once its tag verified, else nothing.
  void conclude_decrypt(Job& job, const shell::Result<void>& done, crypto::Opening opening);
  // The job ends: its state, and the waiters answered.
  void settle(std::shared_ptr<Job> job, shell::Result<void> done);
  // The end of every job's thread.
  void end_job(std::shared_ptr<Job> job, shell::Result<void> done);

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
