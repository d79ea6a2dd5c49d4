// write_file, the one command of the fs plug-in: which paths it writes, what it
// writes there, what it refuses, and writes that arrive in pieces.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "plugin_test_support.hpp"
#include "plugins/fs.hpp"

namespace drevanto::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::InvokeReply;
using testing::encode_path;
using testing::json_request;
using testing::pattern_bytes;
using testing::raw_request;
using testing::read_file;
using testing::TempDir;
using Headers = std::map<std::string, std::string, std::less<>>;

// Binary mode keeps the bytes as given. The temporary stream closes the file at the end of this
// statement, so the content is on disk before the caller's next step.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// These rebuild the command's exact error texts. Tests compare whole strings, so any change of
// wording in the command must be made here too.
std::string forbidden(const fs::path& path) { return "forbidden path: " + path.string(); }
std::string open_failure(const fs::path& path, const std::string& why) {
  return "failed to open file at path: " + path.string() + " with error: " + why;
}
std::string write_failure(const fs::path& path, const std::string& why) {
  return "failed to write bytes to file at path: " + path.string() + " with error: " + why;
}

// A body that holds its bytes back until it is let go, so a test can keep a piece
// in flight while other requests come.
class HeldSource final : public shell::ByteSource {
 public:
  // The body is handed out only after release(); until then every read blocks inside the command
  // that reads it.
  explicit HeldSource(std::string bytes) : bytes_(std::move(bytes)) {}
  // Each read marks that reading has begun and wakes wait_until_read, then blocks until release.
  // Once released, it copies at most the buffer's size from what remains and returns 0 when all
  // bytes are out, which ends the body.
  std::optional<std::size_t> read(std::span<std::uint8_t> buffer, std::string&) override {
    std::unique_lock guard(lock_);
    reading_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return released_; });
    // bytes_.size() - offset_ cannot wrap, because offset_ grows only by count, which never
    // exceeds what remains.
    const std::size_t count = std::min(buffer.size(), bytes_.size() - offset_);
    std::copy_n(bytes_.data() + offset_, count, buffer.data());
    offset_ += count;
    return count;
  }
  // Returns once the command has started to read the body, so the piece is known to be in flight
  // and holds its write busy.
  void wait_until_read() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return reading_; });
  }
  // Sets the flag under the lock before notifying, so a reader that checks it after waking always
  // sees it. Every read after this one also passes at once.
  void release() {
    const std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  bool reading_ = false;
  bool released_ = false;
};

// Waits until thread `tid` of this process sleeps in a futex wait, where a thread
// waits on a condition (the threads of these tests meet no contended lock).
void wait_until_waiting(pid_t tid) {
  // This procfs file holds either "running" or the number of the system call the thread is blocked
  // in, followed by its arguments in hex.
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (;;) {
    // "running", or the call's number and its arguments: futex(uaddr, op, ...).
    std::ifstream call(path);
    long number = -1;
    std::string address;
    unsigned long op = 0;
    // While the thread runs, reading the number fails and the loop polls again. Masking with
    // FUTEX_CMD_MASK drops flags such as the private flag, so either wait command matches however
    // it was issued.
    if (call >> number >> address >> std::hex >> op && number == SYS_futex &&
        ((op & FUTEX_CMD_MASK) == FUTEX_WAIT || (op & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET)) {
      return;
    }
    // Polls every millisecond with no time limit: a thread that never waits hangs the test here.
    std::this_thread::sleep_for(1ms);
  }
}

// Each test gets a fresh target folder `dir`, a separate staging folder, a scope with no grants,
// and the write_file command built over `access` and `writes`.
class FsWrite : public ::testing::Test {
 protected:
  // The staging path is a subfolder "staged" that is not created here; staged() treats its absence
  // as an empty folder.
  FsWrite() { writes.temporaries.set_staging_folder((staging.path() / "staged").string()); }

  // The body is the raw request body. The caller's window defaults to "main", the window whose
  // open writes AWindowHoldsAFewOpenWrites counts.
  InvokeReply send(Headers headers, std::string body = "", const char* window = "main") {
    auto request = raw_request("plugin:fs|write_file", std::move(body), std::move(headers));
    request.caller.window = window;
    return commands.at("write_file")(request);
  }
  // Like send, but with a body source from the caller, for bodies that fail or block. The caller's
  // window stays whatever raw_request sets.
  InvokeReply send_body(Headers headers, std::unique_ptr<shell::ByteSource> body) {
    auto request = raw_request("plugin:fs|write_file", "", std::move(headers));
    request.body = std::move(body);
    return commands.at("write_file")(request);
  }
  // A whole write in one request. A null `options` leaves the options header out entirely, which
  // the command accepts (see RequestsThatAreNotWhatTheyShouldBeAreNamed).
  InvokeReply write(const fs::path& path, std::string bytes, const char* options = "{}") {
    Headers headers{{"path", encode_path(path.string())}};
    if (options) headers["options"] = options;
    return send(std::move(headers), std::move(bytes));
  }
  // Opens a piecewise write. When accepted, the reply's value is the token that every later piece,
  // end and abort names.
  InvokeReply begin(const fs::path& path, std::string options = "{}", const char* window = "main") {
    return send({{"path", encode_path(path.string())}, {"options", std::move(options)}, {"write-piece", "begin"}}, "",
                window);
  }
  // Begins a write that must be accepted; gives its token.
  std::string begun(const fs::path& path, const char* window = "main") {
    const auto reply = begin(path, "{}", window);
    EXPECT_TRUE(reply.ok) << reply.error;
    // A refused begin gives "", which names no write, so later steps fail with the no-write error
    // instead of stopping the test.
    return reply.ok ? reply.value.get<std::string>() : "";
  }
  // A piece carries no write-piece header, only the token and the byte offset its body starts at.
  InvokeReply piece(const std::string& token, std::uint64_t offset, std::string bytes) {
    return send({{"write-id", token}, {"write-offset", std::to_string(offset)}}, std::move(bytes));
  }
  // The end names the final size, which the pieces must cover exactly, with no gap and no overlap.
  InvokeReply end(const std::string& token, std::uint64_t size) {
    return send({{"write-id", token}, {"write-piece", "end"}, {"write-size", std::to_string(size)}});
  }
  InvokeReply abort(const std::string& token) { return send({{"write-id", token}, {"write-piece", "abort"}}); }

  // Creates any missing parents and returns the absolute path below `dir`.
  fs::path make_folder(const fs::path& relative) {
    fs::create_directories(dir.path() / relative);
    return dir.path() / relative;
  }
  // What the staging folder holds; nothing once every write there is done.
  std::vector<std::string> staged() const {
    // staging.entries lists the named subfolder; it is only called once that subfolder exists.
    return fs::exists(staging.path() / "staged") ? staging.entries("staged") : std::vector<std::string>{};
  }

  TempDir dir;
  TempDir staging;
  FsAccess access;
  FileWrites writes;
  // Declared after `access` and `writes`, so both are already constructed when fs_commands
  // receives them.
  BlockingCommands commands = fs_commands(access, writes);
};

// Gives `run`'s reply, or fails the test (calling `unblock` so it ends) when it
// does not come back by itself: a request that blocks never would, so the
// limit only bounds how long that takes to show, even on a busy machine.
InvokeReply answered_at_once(const std::function<InvokeReply()>& run, const std::function<void()>& unblock) {
  // launch::async runs `run` on its own thread, so the wait below can time out while that thread
  // is still blocked.
  auto reply = std::async(std::launch::async, run);
  if (reply.wait_for(60s) == std::future_status::ready) return reply.get();
  ADD_FAILURE() << "the request blocked";
  // Unblocks the stuck request so get() can return. Without this the future would wait for ever.
  unblock();
  return reply.get();
}

// ---- the path header

TEST(PathHeader, DecodesPercentEscapesAsUtf8) {
  // Lower-case escapes decode too, '+' stays a plus rather than a space, characters that are never
  // escaped pass through, and an empty header decodes to an empty path.
  const std::pair<const char*, const char*> cases[] = {
      {"%2Ftmp%2Fa%20b.vault", "/tmp/a b.vault"}, {"%2Fhome%2Fu%2Fcaf%C3%A9%20%E2%9C%93.vault", "/home/u/café ✓.vault"},
      {"%2fmixed%2Fcase", "/mixed/case"},         {"/already/plain+plus", "/already/plain+plus"},
      {"%2Ftmp%2F!~*'()", "/tmp/!~*'()"},         {"", ""},
  };
  for (const auto& [encoded, decoded] : cases) {
    auto result = decode_path_header(encoded);
    ASSERT_TRUE(result.ok()) << encoded;
    EXPECT_EQ(result.value(), decoded);
  }
}

TEST(PathHeader, RefusesBadEscapesEncodedNulAndInvalidUtf8) {
  // The cases, in order: a non-hex escape, an escape cut off after '%' and after one digit, an
  // encoded NUL, bytes that are not UTF-8, and a lone UTF-8 lead byte. The error always echoes the
  // header as sent.
  for (const char* encoded : {"%2Ftmp%zz", "%2Ftmp%", "%2Ftmp%2", "%2Fa%00b", "%2F%FF%FE", "%C3"}) {
    auto result = decode_path_header(encoded);
    ASSERT_FALSE(result.ok()) << encoded;
    EXPECT_EQ(result.error(), std::string("the path header is not a percent-encoded UTF-8 path: ") + encoded);
  }
}

// ---- which paths

TEST_F(FsWrite, RefusesPathsNoPickGrantedAndUsesTheNormalisedPath) {
  const auto granted = dir.path() / "a.vault";
  access.scope.allow_file(granted.string());
  const auto folder = make_folder("granted");
  access.scope.allow_directory(folder.string(), true);
  // The refused paths: a sibling that was never granted, a name that only starts like the granted
  // file, a path below the granted file, an ungranted file, and a path that '..' leads out of the
  // granted folder.
  for (const std::string& other :
       {(dir.path() / "never picked.vault").string(), (dir.path() / "a.vault2").string(),
        (dir.path() / "a.vault" / "x").string(), (dir.path() / "b").string(), folder.string() + "/../outside.vault"}) {
    SCOPED_TRACE(other);
    // The refusal echoes the path as requested, before any normalisation. The piecewise begin
    // refuses it with the same text.
    EXPECT_EQ(write(other, "secret").error, "forbidden path: " + other);
    EXPECT_EQ(begin(other).error, "forbidden path: " + other);
  }
  // No refused request leaves a file, not even a temporary one.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"granted"});
  // The doubled slash, "sub/.." and "." are removed by text alone: "sub" does not exist, yet the
  // write lands in the granted folder itself.
  ASSERT_TRUE(write(folder.string() + "//sub/.././inside.vault", "x").ok);
  EXPECT_EQ(read_file(folder / "inside.vault"), "x");
}

TEST_F(FsWrite, LinksInsideAGrantedFolderDoNotLeadOutOfIt) {
  const auto granted = make_folder("granted");
  const auto outside = make_folder("outside");
  write_text(outside / "file", "outside content");
  make_folder("granted/sub");
  // Links inside the granted folder: relative and absolute ones to the outside folder, a link to
  // an outside file, a two-hop chain out, links to a subfolder and to a file inside, and a link to
  // a missing outside file.
  fs::create_directory_symlink("../outside", granted / "link");
  fs::create_directory_symlink(outside, granted / "absolute");
  fs::create_symlink("../outside/file", granted / "flink");
  fs::create_symlink("hop", granted / "chain");
  fs::create_directory_symlink("../outside", granted / "hop");
  fs::create_directory_symlink("sub", granted / "inner");
  fs::create_symlink("sub/kept", granted / "inner-file");
  write_text(granted / "sub" / "kept", "kept");
  fs::create_symlink("../outside/new", granted / "dangling");
  access.scope.allow_directory(granted.string(), true);

  struct Case {
    const char* path;  // below the granted folder
    bool written;
  };
  // "link/../x.vault" is normalised by text before any link is followed, so it names
  // granted/x.vault and is allowed. Links that end inside the folder are followed; those that end
  // outside are refused.
  for (const Case& c : {Case{"link/x.vault", false}, Case{"absolute/x.vault", false}, Case{"flink", false},
                        Case{"chain/x.vault", false}, Case{"link/../x.vault", true}, Case{"inner/x.vault", true},
                        Case{"inner-file", true}, Case{"dangling", true}}) {
    SCOPED_TRACE(c.path);
    const auto requested = granted.string() + "/" + c.path;
    const auto reply = write(requested, "new bytes");
    EXPECT_EQ(reply.ok, c.written);
    // Refused paths echo the requested text, link names included.
    if (!c.written) EXPECT_EQ(reply.error, forbidden(requested));
  }
  // The outside folder gains no file, not even through the dangling link that names outside/new.
  EXPECT_EQ(dir.entries("outside"), std::vector<std::string>{"file"});
  EXPECT_EQ(read_file(outside / "file"), "outside content");
  EXPECT_EQ(read_file(granted / "sub" / "x.vault"), "new bytes");
  // Writing "inner-file" went through the link to sub/kept and left the link in place.
  EXPECT_EQ(read_file(granted / "sub" / "kept"), "new bytes");
  // The link that led nowhere was replaced by the file, in the granted folder.
  EXPECT_FALSE(fs::is_symlink(granted / "dangling"));
  EXPECT_EQ(read_file(granted / "dangling"), "new bytes");
}

TEST_F(FsWrite, APickedLinkIsWrittenThroughOnlyWhileItLeadsWhereItLedWhenPicked) {
  const auto outside = make_folder("outside");
  const auto picked = make_folder("picked");
  struct Case {
    const char* name;              // in the picked folder
    const char* link_when_picked;  // where it led when picked; "" for a file, nullptr for nothing
    const char* link_later;        // where it leads at the write
    const char* written;           // the file that takes the bytes, below the test folder; nullptr when refused
  };
  // In each case the path is granted with whatever stands there at that moment, as a save dialog's
  // answer would be. Some cases then replace it before the write.
  const Case cases[] = {
      {"a link picked as it is", "../outside/first", nullptr, "outside/first"},
      {"a file replaced by a link later", "", "../outside/secret", nullptr},
      {"a new name taken by a link later", nullptr, "../outside/secret", nullptr},
      {"a picked link turned elsewhere", "../outside/first", "../outside/secret", nullptr},
      {"a file replaced by a link to another picked file", "", "other picked", "picked/other picked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outside files are reset each round, because the first case writes through to
    // outside/first.
    write_text(outside / "first", "first");
    write_text(outside / "secret", "secret");
    fs::permissions(outside / "first", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    write_text(picked / "other picked", "other");
    // The grant is repeated each round; the fifth case's link leads to this file.
    access.scope.allow_file((picked / "other picked").string());
    const auto path = picked / c.name;
    if (c.link_when_picked && *c.link_when_picked) fs::create_symlink(c.link_when_picked, path);
    if (c.link_when_picked && !*c.link_when_picked) write_text(path, "picked");
    access.scope.allow_file(path.string());  // what the save dialog does
    // The later link replaces the name after the grant, so the write meets something other than
    // what was granted.
    if (c.link_later) {
      fs::remove(path);
      fs::create_symlink(c.link_later, path);
    }

    if (c.written) {
      ASSERT_TRUE(write(path, "new bytes").ok);
      EXPECT_EQ(read_file(dir.path() / c.written), "new bytes");
      // The link itself survives; only the file it leads to took the bytes.
      EXPECT_TRUE(fs::is_symlink(path));
    } else {
      EXPECT_EQ(write(path, "new bytes").error, forbidden(path));
      // A refused link is refused at the beginning of a piecewise write as well.
      EXPECT_EQ(begin(path).error, forbidden(path));
      EXPECT_EQ(read_file(outside / "first"), "first");
    }
    EXPECT_EQ(read_file(outside / "secret"), "secret");
    EXPECT_EQ(fs::status(outside / "first").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(dir.entries("outside"), (std::vector<std::string>{"first", "secret"}));
    // Frees the name, so the next case starts with nothing at it.
    fs::remove(path);
  }
}

TEST_F(FsWrite, AGrantedFolderReachedThroughALinkStaysWritable) {
  make_folder("real home/u");
  // "home" is a link to "real home", so the granted paths below run through a link.
  fs::create_directory_symlink("real home", dir.path() / "home");
  const auto picked_file = dir.path() / "home" / "u" / "a.vault";
  const auto picked_folder = dir.path() / "home" / "u";
  access.scope.allow_file(picked_file.string());
  ASSERT_TRUE(write(picked_file, "a").ok);
  access.scope.allow_directory(picked_folder.string(), false);
  ASSERT_TRUE(write(picked_folder / "b.vault", "b").ok);
  // Both the granted file and the new file in the granted folder end up in the real folder behind
  // the link.
  EXPECT_EQ(dir.entries("real home/u"), (std::vector<std::string>{"a.vault", "b.vault"}));
}

TEST_F(FsWrite, ABaseDirectoryIsJoinedBeforeTheScopeCheck) {
  const auto app_data = make_folder("app data");
  // Only "$APPDATA" resolves to a folder here; every other name gets nullopt from the resolver.
  access.base_directories = [&](std::string_view variable) -> std::optional<std::string> {
    if (variable == "$APPDATA") return app_data.string();
    return std::nullopt;
  };
  make_folder("app data/notes");
  access.scope.allow_file((app_data / "notes" / "x.vault").string());

  struct Case {
    std::string path;
    std::string options;
    std::string error;  // empty when written
  };
  // The base folder is joined before the scope check, and the error echoes the joined path before
  // normalisation. A null baseDir takes the path as it stands. The command tells a name it does
  // not know ("$NOPE", "APPDATA" without '$') from one it knows but the resolver gives no folder
  // for ("$DOCUMENT"). A non-string is refused with its JSON text.
  const Case cases[] = {
      {"notes/x.vault", R"({"baseDir":"$APPDATA"})", ""},
      {"notes/y.vault", R"({"baseDir":"$APPDATA"})", forbidden(app_data.string() + "/notes/y.vault")},
      {"notes/../../x.vault", R"({"baseDir":"$APPDATA"})", forbidden(app_data.string() + "/notes/../../x.vault")},
      {(app_data / "notes" / "x.vault").string(), R"({"baseDir":null})", ""},
      {"notes/x.vault", R"({"baseDir":"$NOPE"})", "unknown base directory: $NOPE"},
      {"notes/x.vault", R"({"baseDir":"APPDATA"})", "unknown base directory: APPDATA"},
      {"notes/x.vault", R"({"baseDir":"$DOCUMENT"})", "base directory $DOCUMENT has no folder on this system"},
      {"notes/x.vault", R"({"baseDir":3})", "the baseDir option is not the name of a base directory: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.options);
    const auto reply = write(c.path, "based", c.options.c_str());
    EXPECT_EQ(reply.error, c.error);
    EXPECT_EQ(reply.ok, c.error.empty());
  }
  // Only the granted name was written, and refused or unknown bases created nothing.
  EXPECT_EQ(read_file(app_data / "notes" / "x.vault"), "based");
  EXPECT_EQ(dir.entries("app data/notes"), std::vector<std::string>{"x.vault"});

  // The piecewise road takes the same options at its beginning.
  const auto token = begin("notes/x.vault", R"({"baseDir":"$APPDATA"})");
  ASSERT_TRUE(token.ok) << token.error;
  EXPECT_EQ(begin("notes/x.vault", R"({"baseDir":"$NOPE"})").error, "unknown base directory: $NOPE");
}

// ---- what is written

TEST_F(FsWrite, WritesGrantedPathsWithBytesIntactAndReplacesWhole) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  for (const Case& c :
       {Case{"empty.vault", 0}, Case{"few MB.vault", 3 * 1024 * 1024 + 17}, Case{"na me ü ñ 日本 ✓.vault", 1000}}) {
    const auto target = dir.path() / c.name;
    access.scope.allow_file(target.string());
    const auto first = pattern_bytes(c.size + 5000);
    ASSERT_TRUE(write(target, first).ok) << c.name;
    EXPECT_EQ(read_file(target), first);
    const auto second = pattern_bytes(c.size);
    const auto reply = write(target, second);
    ASSERT_TRUE(reply.ok) << reply.error;
    // A whole write answers with a null value.
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(read_file(target), second) << c.name;
  }
  // Three targets and nothing else: each write's temporary file is gone once it succeeds.
  EXPECT_EQ(dir.entries().size(), 3u);  // no temporary files left behind
}

// A name of exactly `bytes` bytes: as many `unit`s as fit, then ASCII.
std::string name_of_size(std::size_t bytes, const std::string& unit) {
  std::string name;
  while (name.size() + unit.size() <= bytes) name += unit;
  return name + std::string(bytes - name.size(), 'a');
}

TEST_F(FsWrite, AnyLegalNameIsWrittenOnBothRoads) {
  for (const std::string unit : {"a", "日"}) {
    // 255 bytes is the usual limit for one file name on Linux filesystems, so the temporary name
    // beside a 255-byte target must be shorter than the target name plus its additions.
    for (const std::size_t bytes : {1, 200, 230, 255}) {
      const auto name = name_of_size(bytes, unit);
      SCOPED_TRACE(name);
      const auto target = dir.path() / name;
      access.scope.allow_file(target.string());
      // The streamed message is evaluated only when the assertion fails; it then writes again to
      // show the error.
      ASSERT_TRUE(write(target, "whole").ok) << write(target, "whole").error;
      EXPECT_EQ(read_file(target), "whole");

      const auto token = begun(target);
      // The temporary file beside the target: hidden, within the limit, and still UTF-8.
      auto names = dir.entries();
      // The target from the whole write and the temporary file the begin made beside it.
      ASSERT_EQ(names.size(), 2u);
      const auto& temporary = names[0] == name ? names[1] : names[0];
      EXPECT_TRUE(temporary.starts_with("."));
      EXPECT_LE(temporary.size(), 255u);
      // A temporary name cut to fit must not end in the middle of a multi-byte character.
      EXPECT_TRUE(g_utf8_validate(temporary.c_str(), -1, nullptr));
      ASSERT_TRUE(piece(token, 0, "in pieces").ok);
      // 9 is the length of "in pieces", sent as one piece at offset 0.
      ASSERT_TRUE(end(token, 9).ok);
      EXPECT_EQ(read_file(target), "in pieces");
      // The end moved the temporary file into the target's place, leaving only the target.
      EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
      // Removing the target leaves the folder empty for the next size, so the two-entry count
      // above holds each round.
      fs::remove(target);
    }
  }
}

TEST_F(FsWrite, OpenFailuresCarryTheSystemTextOnBothRoads) {
  const auto folder = make_folder("a folder");
  const std::pair<fs::path, const char*> cases[] = {
      {dir.path() / "no such folder" / "x.vault", "No such file or directory"},
      {folder, "Is a directory"},
  };
  // The path is granted first, so the refusal comes from opening it, with the system's own text,
  // and not from the scope.
  for (const auto& [path, why] : cases) {
    access.scope.allow_file(path.string());
    EXPECT_EQ(write(path, "bytes").error, open_failure(path, why));
    EXPECT_EQ(begin(path).error, open_failure(path, why));
  }
  // Neither failed open leaves a temporary file.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"a folder"});

  const auto target = dir.path() / "x.vault";
  access.scope.allow_file(target.string());
  // Two begins on the same target are both accepted and get different tokens; neither is ended.
  EXPECT_NE(begun(target), begun(target));
}

// Runs `write` as a user without the superuser's override, so that a file's own
// permissions decide, and gives its reply.
InvokeReply as_unprivileged(const std::function<InvokeReply()>& write) {
  // Without superuser rights the file's permissions already decide, so the write runs in this
  // process.
  if (geteuid() != 0) return write();
  int channel[2];
  // The reply comes back over this pipe from a forked child that has dropped to user and group id
  // 65534.
  if (pipe(channel) != 0) return {false, nullptr, "pipe failed"};
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    std::string out = "no user to run as";
    // The group is dropped before the user, since after setuid the process may no longer change
    // its group.
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      const auto reply = write();
      // Encoded as one marker character, '1' or '0', followed by the dumped value or the error
      // text.
      out = (reply.ok ? "1" : "0") + (reply.ok ? reply.value.dump() : reply.error);
    }
    (void)!::write(channel[1], out.data(), out.size());
    // _exit leaves without atexit handlers or flushing the child's copies of the test framework's
    // streams.
    _exit(0);
  }
  close(channel[1]);
  std::string out;
  char buffer[4096];
  // Reads until end of file, which comes when the child exits and its write end closes.
  for (ssize_t count; (count = read(channel[0], buffer, sizeof buffer)) > 0;) out.append(buffer, count);
  close(channel[0]);
  waitpid(child, nullptr, 0);
  // No marker means the child never ran the write, for example "no user to run as"; that text
  // comes back as the error.
  if (out.empty() || (out[0] != '0' && out[0] != '1')) return {false, nullptr, "child: " + out};
  // The reply's value is not rebuilt; callers use only ok and the error text.
  return {out[0] == '1', nullptr, out.substr(1)};
}

TEST_F(FsWrite, AReadOnlyTargetIsRefusedAndKeptWhole) {
  // A folder anyone may write, holding a file nobody may.
  fs::permissions(dir.path(), fs::perms::all);
  const auto target = dir.path() / "read only.vault";
  write_text(target, "keep me");
  fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  access.scope.allow_file(target.string());
  const auto expected = "failed to open file at path: " + target.string() + " with error: Permission denied";

  EXPECT_EQ(as_unprivileged([&] { return write(target, "replaced"); }).error, expected);
  EXPECT_EQ(as_unprivileged([&] { return begin(target); }).error, expected);
  EXPECT_EQ(read_file(target), "keep me");
  // The refused write leaves the file's mode as it was.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"read only.vault"});
}

TEST_F(FsWrite, AFailedWriteKeepsTheOldContentAndLeavesNoTemporaryFile) {
  const auto target = dir.path() / "keep.vault";
  std::ofstream(target) << "the old vault";
  access.scope.allow_file(target.string());

  // The file-size limit makes write(2) fail part-way, like a full disk.
  const auto reply = [&] {
    // The limit holds only while this lambda runs; 64 KiB against a 1 MiB body makes write(2) fail
    // part of the way through.
    const testing::FileSizeLimit limit(64 * 1024);
    return write(target, pattern_bytes(1024 * 1024));
  }();

  ASSERT_FALSE(reply.ok);
  // The system's text for the failure appears in the reply.
  EXPECT_EQ(reply.error, "failed to write bytes to file at path: " + target.string() + " with error: File too large");
  EXPECT_EQ(read_file(target), "the old vault");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"keep.vault"});
}

TEST_F(FsWrite, ABodyThatCannotBeReadIsAWriteFailureAndWritesNothing) {
  const auto target = dir.path() / "new.vault";
  access.scope.allow_file(target.string());
  auto request = raw_request("plugin:fs|write_file", "", {{"path", encode_path(target.string())}});
  // A body that fails while being read with "connection lost"; that text is carried into the
  // reply.
  request.body = std::make_unique<testing::FailingSource>("half", "connection lost");
  const auto reply = commands.at("write_file")(request);
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "failed to write bytes to file at path: " + target.string() + " with error: connection lost");
  // Not even a temporary file remains for the new target.
  EXPECT_TRUE(dir.entries().empty());
}

TEST_F(FsWrite, AFileInAFolderThatTakesNoNewFilesChangesOnlyWhenAWriteEndsWhole) {
  // A file anyone may write, in a folder nobody may add to.
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(staging.path(), fs::perms::all);
  const auto locked = make_folder("locked");
  const auto target = locked / "old.vault";
  const std::string old = "ORIGINAL-CONTENT";
  // 100000 bytes against the old 16, so the new content is much longer than the file it replaces.
  const std::string longer = pattern_bytes(100000);
  access.scope.allow_file(target.string());

  struct Case {
    const char* name;
    std::function<InvokeReply()> steps;  // run as a user who may not add to the folder
    std::string result;                  // the file afterwards
    bool answered_ok = false;
  };
  // Builds a step that begins a write, sends each part in the order given and hands the token to
  // `last`. It returns at once the first reply that is refused.
  const auto pieces = [this, &target](std::vector<std::pair<std::uint64_t, std::string>> parts,
                                      std::function<InvokeReply(const std::string&)> last) {
    // `parts` and `last` are captured by copy, because the step runs after this call has returned.
    return [this, &target, parts, last] {
      const auto token = begin(target);
      if (!token.ok) return token;
      for (const auto& [offset, bytes] : parts) {
        if (auto reply = piece(token.value, offset, bytes); !reply.ok) return reply;
      }
      return last(token.value);
    };
  };
  // Gives a last step that ends the write at the given size.
  const auto ending = [this](std::uint64_t size) {
    return [this, size](const std::string& t) { return end(t, size); };
  };
  // The first three end whole: "NEW-" at 0 and "PIECES" at 4 cover exactly 10 bytes. The gap case
  // ends at 20 after 8 bytes and is refused. The 1 GiB offset is allowed but then aborted. A
  // broken piece, a broken whole body and an end that hits a 1000-byte size limit all fail, and in
  // every failing case the old content must remain.
  const Case cases[] = {
      {"a whole body", [&] { return write(target, "NEW"); }, "NEW", true},
      {"pieces that cover the file", pieces({{4, "PIECES"}, {0, "NEW-"}}, ending(10)), "NEW-PIECES", true},
      {"a longer file in pieces", pieces({{0, longer}}, ending(longer.size())), longer, true},
      {"a gap at the end", pieces({{0, "XXXXXXXX"}}, ending(20)), old},
      {"a piece far out, then an abort",
       pieces({{std::uint64_t{1} << 30, "X"}}, [this](const std::string& t) { return abort(t); }), old, true},
      {"a piece that breaks off",
       pieces({{0, "XXXX"}},
              [this](const std::string& t) {
                return send_body({{"write-id", t}, {"write-offset", "4"}},
                                 std::make_unique<testing::FailingSource>("YYYY", "connection lost"));
              }),
       old},
      {"a whole body that breaks off",
       [&] {
         return send_body({{"path", encode_path(target.string())}},
                          std::make_unique<testing::FailingSource>("XXXXXXXX", "connection lost"));
       },
       old},
      {"an end with no room for the new content",
       pieces({{0, longer}},
              [this, &longer](const std::string& t) {
                // With SIGXFSZ ignored, going past the limit makes the write fail with an error
                // instead of ending the child.
                std::signal(SIGXFSZ, SIG_IGN);
                const struct rlimit small { 1000, 1000 };  // in the child only
                setrlimit(RLIMIT_FSIZE, &small);
                return end(t, longer.size());
              }),
       old},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened so the old content can be rewritten each round, then locked again below.
    fs::permissions(locked, fs::perms::all);
    write_text(target, old);
    // Mode 0666 on the target, so the unprivileged child may write the file itself.
    fs::permissions(target, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    // Mode 0555 on the folder: no user can add a name, so nothing can be placed beside the target
    // and renamed over it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const auto reply = as_unprivileged(c.steps);
    EXPECT_EQ(reply.ok, c.answered_ok) << reply.error;
    EXPECT_EQ(read_file(target), c.result);
    // No temporary file was left in the locked folder, whatever the case.
    EXPECT_EQ(dir.entries("locked"), std::vector<std::string>{"old.vault"});
    // The staging folder is empty again after each case, so every staged record was removed.
    EXPECT_EQ(staged(), std::vector<std::string>{});
  }
  // Reopened so the temporary folder can be removed.
  fs::permissions(locked, fs::perms::all);
}

// ---- a staged copy cut off by the end of the process

// Runs `steps` in a child process, as a user without the superuser's override when
// this is the superuser, and gives how the child ended (its wait status).
int child_status(const std::function<void()>& steps) {
  const pid_t child = fork();
  if (child == 0) {
    // Exits with 2 when the drop to id 65534 fails, a status killed() does not accept.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    steps();
    // Steps that return end the child normally, which killed() also rejects.
    _exit(0);
  }
  int status = 0;
  // Gives the raw wait status; killed() decodes it.
  waitpid(child, &status, 0);
  return status;
}

bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// Ends the process the first time `step` is reached.
std::function<void(CopyStep)> kill_at(CopyStep step) {
  // The child dies the first time `step` is reached, so later reports of the same step never
  // arrive.
  return [step](CopyStep reached) {
    if (reached == step) raise(SIGKILL);
  };
}

class StagedCopy : public FsWrite {
 protected:
  // The members `locked` and `target` are initialised before this body runs, so the grant can name
  // the target.
  StagedCopy() {
    // A file anyone may write, in a folder nobody may add to; the child writes as another user.
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(staging.path(), fs::perms::all);
    access.scope.allow_file(target.string());
  }
  // Reopens the folder before FsWrite's folders are removed.
  ~StagedCopy() override { fs::permissions(locked, fs::perms::all); }

  // Writes the old content with the folder open, then gives the file mode 0666 and the folder
  // 0555, so a child can write the file but add nothing beside it.
  void lock_with(const std::string& old) {
    fs::permissions(locked, fs::perms::all);
    write_text(target, old);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  }
  // Writes `bytes` over the target in pieces in a child that `stop` ends (or that ends
  // itself before asking for the end); gives how the child ended.
  int write_until(const std::string& bytes, std::optional<CopyStep> stop) {
    return child_status([&] {
      if (stop) writes.temporaries.journal().set_copy_step_hook(kill_at(*stop));
      const auto token = begin(target);
      if (!token.ok) _exit(3);
      // Pieces of 1 MiB each; 3 MiB + 5 bytes, for example, goes as four pieces, the last of 5
      // bytes.
      for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
        if (!piece(token.value, offset, bytes.substr(offset, kPiece)).ok) _exit(4);
      }
      // With no step given, the child dies after its last piece, before it asks for the end.
      if (!stop) raise(SIGKILL);
      // Reaching the step kills the child here. If it returned, child_status would exit with 0 and
      // killed() would fail the test.
      end(token.value, bytes.size());
    });
  }
  // What the next run does at its start.
  std::vector<std::string> next_run() { return writes.temporaries.journal().finish_interrupted(); }

  // 1 MiB.
  static constexpr std::size_t kPiece = 1 << 20;
  // Created when the fixture is built, below FsWrite's `dir`.
  const fs::path locked = make_folder("locked");
  const fs::path target = locked / "old.vault";
};

TEST_F(StagedCopy, AStagingFolderThatCannotBeWrittenIsNamed) {
  lock_with("the old vault");
  // The staging folder becomes 0555, so the unprivileged writer cannot record or stage a copy
  // there.
  fs::permissions(staging.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // The open failure names the staging subfolder and the system's reason.
  const auto expected = open_failure(
      target, "the staging folder " + (staging.path() / "staged").string() + " cannot be written: Permission denied");
  EXPECT_EQ(as_unprivileged([&] { return write(target, "new bytes"); }).error, expected);
  EXPECT_EQ(as_unprivileged([&] { return begin(target); }).error, expected);
  EXPECT_EQ(read_file(target), "the old vault");
  EXPECT_EQ(dir.entries("locked"), std::vector<std::string>{"old.vault"});
}

TEST_F(StagedCopy, AFolderSwappedForALinkBeforeTheEndKeepsItsOldFile) {
  lock_with("the old vault");
  const auto elsewhere = make_folder("elsewhere");
  fs::permissions(elsewhere, fs::perms::all);
  const auto moved = dir.path() / "moved";
  // Everything runs in one unprivileged child, so the swap happens between a piece and the end of
  // the same write.
  const auto ended = as_unprivileged([&] {
    const auto token = begin(target);
    if (!token.ok || !piece(token.value, 0, "new bytes").ok) return InvokeReply{false, nullptr, "no piece"};
    std::error_code error;
    // The folder can be renamed because its parent is open to all users; a link to "elsewhere"
    // then takes its name.
    fs::rename(locked, moved, error);
    if (!error) fs::create_directory_symlink("elsewhere", locked, error);
    if (error) return InvokeReply{false, nullptr, "no swap: " + error.message()};
    return end(token.value, 9);
  });
  // The end is refused as forbidden: the target's path now leads through a link to another folder.
  EXPECT_EQ(ended.error, forbidden(target));
  EXPECT_EQ(read_file(moved / "old.vault"), "the old vault");
  EXPECT_EQ(dir.entries("moved"), std::vector<std::string>{"old.vault"});
  EXPECT_EQ(dir.entries("elsewhere"), std::vector<std::string>{});
  // The staged content was removed too.
  EXPECT_EQ(staged(), std::vector<std::string>{});
  // Restores the real folder under its name so the fixture's destructor can reopen it.
  fs::remove(locked);
  fs::rename(moved, locked);
}

TEST_F(StagedCopy, ACopyCutOffAtAnyStepIsFinishedByTheNextRunAndLeavesNothing) {
  struct Case {
    const char* name;
    std::optional<CopyStep> stop;  // none: before the end is asked for
    bool written;                  // the file is the new one after the next run
  };
  // The steps, in order: before the end is asked for; when the copy is recorded; during the copy;
  // after its last byte; after the flush, before the record is removed.
  const Case cases[] = {
      {"before the end", std::nullopt, false},
      {"at the start of the copy", CopyStep::Recorded, true},
      {"in the middle of the copy", CopyStep::Copying, true},
      {"after the last byte", CopyStep::Copied, true},
      {"before the record's removal", CopyStep::Flushed, true},
  };
  // The copy goes by 1 MiB: more than one chunk either way.
  const std::pair<std::size_t, std::size_t> sizes[] = {{(3 << 20) + 5, (2 << 20) + 7}, {(2 << 20) + 7, (3 << 20) + 5}};
  for (const auto& c : cases) {
    for (const auto& [old_size, new_size] : sizes) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(old_size) + " bytes to " + std::to_string(new_size));
      const std::string old(old_size, 'o');
      const std::string newer = pattern_bytes(new_size);
      lock_with(old);
      // The child must die by SIGKILL and not end any other way.
      ASSERT_TRUE(killed(write_until(newer, c.stop)));
      // The ended process always leaves something in staging.
      EXPECT_FALSE(staged().empty());  // what the process left
      // The next run finishes every copy, so it names no target it could not finish.
      EXPECT_EQ(next_run(), std::vector<std::string>{});
      // Killed before the end, the old content stays; at any later step the copy had been
      // recorded, so the next run completes the new content. Comparing with == keeps megabytes of
      // bytes out of a failure message.
      EXPECT_TRUE(read_file(target) == (c.written ? newer : old));
      EXPECT_EQ(dir.entries("locked"), std::vector<std::string>{"old.vault"});
      EXPECT_EQ(staged(), std::vector<std::string>{});
    }
  }
}

TEST_F(StagedCopy, ANextRunCutOffInTheMiddleOfTheCopyIsFinishedByTheOneAfter) {
  const std::string old((3 << 20) + 5, 'o');
  const std::string newer = pattern_bytes((2 << 20) + 7);
  lock_with(old);
  ASSERT_TRUE(killed(write_until(newer, CopyStep::Copying)));
  // The second run is itself a child killed in the middle of the copy, so this process's journal
  // is left untouched for the third run.
  ASSERT_TRUE(killed(child_status([this] {
    writes.temporaries.journal().set_copy_step_hook(kill_at(CopyStep::Copying));
    next_run();
  })));
  // The run after that resumes from the record and finishes the copy.
  EXPECT_EQ(next_run(), std::vector<std::string>{});
  EXPECT_TRUE(read_file(target) == newer);
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(StagedCopy, ACopyTheNextRunCannotFinishIsNamedAndLeavesNothing) {
  const std::string old((3 << 20) + 5, 'o');
  const std::string newer = pattern_bytes((2 << 20) + 7);
  struct Case {
    const char* name;
    std::function<void()> meanwhile;               // between the end of the process and the next run
    std::function<bool(const std::string&)> left;  // the file after the next run
  };
  // Each case changes something between the killed write and the next run, so the next run cannot
  // finish the copy. It must leave the target as it finds it and clear staging.
  const Case cases[] = {
      {"the file replaced by another",
       [&] {
         // The rename puts a different file of the same size under the target's name.
         write_text(locked / "another", std::string(old.size(), 'a'));
         fs::rename(locked / "another", target);
       },
       [&](const std::string& file) { return file == std::string(old.size(), 'a'); }},
      {"the file grown by another program", [&] { std::ofstream(target, std::ios::app) << "more"; },
       [&](const std::string& file) { return file.ends_with("more") && file.size() == old.size() + 4; }},
      {"the staged copy removed",
       [&] {
         // Removes everything in staging except the ".copy" record, so the record remains but the
         // staged content is gone.
         for (const auto& name : staged()) {
           if (!name.ends_with(".copy")) fs::remove(staging.path() / "staged" / name);
         }
       },
       [&](const std::string& file) {
         // The copy had reached past its first chunk, so the file keeps the old size and starts
         // with the first 1 MiB of the new bytes.
         return file.size() == old.size() && file.starts_with(newer.substr(0, 1 << 20));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lock_with(old);
    ASSERT_TRUE(killed(write_until(newer, CopyStep::Copying)));
    // Opened so the meanwhile steps can add a file beside the target or append to it.
    fs::permissions(locked, fs::perms::all);
    c.meanwhile();
    // The next run names the one target it could not finish.
    EXPECT_EQ(next_run(), std::vector<std::string>{target.string()});
    EXPECT_TRUE(c.left(read_file(target)));
    EXPECT_EQ(staged(), std::vector<std::string>{});
  }
}

// The pid that the hidden temporary files in `folder` were named with.
std::string writer_pid(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // Temporary names hold a marker followed by "<pid>-…". For ".kept.vault" + marker +
    // "4321-7-1", the text after the marker is "4321-7-1" and the part before its first '-' is
    // "4321". 10 is the length of the marker.
    if (const auto at = name.find(".drevanto-"); name.starts_with(".") && at != std::string::npos) {
      const auto pid = name.substr(at + 10);
      return pid.substr(0, pid.find('-'));
    }
  }
  // "" when no name holds the marker; the caller asserts it is not empty.
  return "";
}

TEST_F(FsWrite, TheNextRunRemovesTheTemporaryFilesOfWritesWhoseProcessEndedAndNothingElse) {
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(staging.path(), fs::perms::all);
  std::vector<fs::path> targets;
  for (const char* folder : {"first", "second", "running"}) {
    const auto target = make_folder(folder) / "kept.vault";
    fs::permissions(target.parent_path(), fs::perms::all);
    write_text(target, "the old vault");
    // Mode 0666 on each target, in folders open to all.
    fs::permissions(target, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    access.scope.allow_file(target.string());
    targets.push_back(target);
  }
  // Two writes left open by a process that ended at once.
  ASSERT_TRUE(killed(child_status([&] {
    for (const auto& target : {targets[0], targets[1]}) {
      const auto token = begin(target);
      if (!token.ok || !piece(token.value, 0, pattern_bytes(100000)).ok) _exit(3);
    }
    raise(SIGKILL);
  })));
  // The target and its temporary file in each of the two folders.
  ASSERT_EQ(dir.entries("first").size(), 2u);
  ASSERT_EQ(dir.entries("second").size(), 2u);
  // One left open by a process that still runs, until it is told to end it.
  int begun_pipe[2];
  int end_pipe[2];
  ASSERT_EQ(pipe(begun_pipe), 0);
  ASSERT_EQ(pipe(end_pipe), 0);
  // A second child keeps its write open: it reports through begun_pipe, then waits on end_pipe
  // before it aborts.
  const pid_t running = fork();
  if (running == 0) {
    const auto token = begin(targets[2]);
    if (!token.ok || !piece(token.value, 0, "half").ok) _exit(3);
    (void)!::write(begun_pipe[1], "b", 1);
    char go = 0;
    (void)!::read(end_pipe[0], &go, 1);
    _exit(abort(token.value).ok ? 0 : 4);
  }
  char begun_note = 0;
  // Blocks until the running child has its temporary file in place.
  ASSERT_EQ(::read(begun_pipe[0], &begun_note, 1), 1);
  // What another program made: a name like a write's of the process that ended, and a
  // record of it that names the target itself.
  const auto dead = writer_pid(dir.entries("first"));
  ASSERT_FALSE(dead.empty());
  // Named like a temporary file of the ended process but with no record behind it: the next run
  // must keep it.
  write_text(dir.path() / "first" / (".kept.vault.drevanto-" + dead + "-90-1"), "not ours");
  // A record that names the target itself as its temporary file: the target must not be removed.
  write_text(staging.path() / "staged" / (".drevanto-" + dead + "-91-1.temporary"),
             R"({"temporary":")" + encode_path(targets[0].string()) + "\"}");
  // Records that name hidden files of another form: the user's, another write's.
  write_text(dir.path() / "first" / ".keep", "the user's");
  write_text(dir.path() / "first" / (".kept.vault.drevanto-" + dead + "-93-1"), "another write's");
  // Two more records of the ended process: one names the user's ".keep", the other a name of the
  // right form but with another write's number (93, under record 94).
  for (const auto& [id, name] :
       {std::pair<std::string, std::string>{"-92-1", ".keep"},
        std::pair<std::string, std::string>{"-94-1", ".kept.vault.drevanto-" + dead + "-93-1"}}) {
    write_text(staging.path() / "staged" / (".drevanto-" + dead + id + ".temporary"),
               R"({"temporary":")" + encode_path((dir.path() / "first" / name).string()) + "\"}");
  }

  // Nothing is left unfinished, since none of these writes had reached its end.
  EXPECT_EQ(writes.temporaries.journal().finish_interrupted(), std::vector<std::string>{});
  // Only the two real temporary files of the ended process are gone; every file another program
  // made stays.
  EXPECT_EQ(dir.entries("first"), (std::vector<std::string>{".keep", ".kept.vault.drevanto-" + dead + "-90-1",
                                                            ".kept.vault.drevanto-" + dead + "-93-1", "kept.vault"}));
  EXPECT_EQ(dir.entries("second"), std::vector<std::string>{"kept.vault"});
  // The running process's temporary file stays, because that process still runs.
  EXPECT_EQ(dir.entries("running").size(), 2u);
  // The forged records were cleared along with the ended writes' records; only the running write's
  // record is left.
  EXPECT_EQ(staged().size(), 1u);  // the running write's record
  for (const auto& target : targets) EXPECT_EQ(read_file(target), "the old vault");

  // Lets the running child abort its write, which removes its temporary file and record.
  ASSERT_EQ(::write(end_pipe[1], "e", 1), 1);
  int status = 0;
  waitpid(running, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(dir.entries("running"), std::vector<std::string>{"kept.vault"});
  EXPECT_EQ(staged(), std::vector<std::string>{});
  // The fork copied the pipe ends into the child, so closing them here closes only this process's
  // copies.
  for (const int fd : {begun_pipe[0], begun_pipe[1], end_pipe[0], end_pipe[1]}) ::close(fd);
}

TEST_F(FsWrite, APipeOrADeviceNeverHoldsTheWorkerAndIsNeverWrittenInPieces) {
  const auto pipe = dir.path() / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  access.scope.allow_file(pipe.string());
  access.scope.allow_file("/dev/null");
  // Opening the FIFO for reading releases a writer blocked opening it; the reader is closed at
  // once.
  const auto let_writer_go = [&] { ::close(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK)); };

  // A begin refuses anything but a regular file without blocking on the FIFO.
  EXPECT_EQ(answered_at_once([&] { return begin(pipe); }, let_writer_go).error,
            open_failure(pipe, "only a regular file is written in pieces"));
  // "No such device or address" is the ENXIO that a non-blocking write-only open of a FIFO with no
  // reader gives.
  EXPECT_EQ(answered_at_once([&] { return write(pipe, "to nobody"); }, let_writer_go).error,
            open_failure(pipe, "No such device or address"));
  EXPECT_EQ(begin("/dev/null").error, open_failure("/dev/null", "only a regular file is written in pieces"));
  // A whole write to a device is allowed.
  EXPECT_TRUE(write("/dev/null", "gone").ok);

  // With a reader the bytes go through.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(answered_at_once([&] { return write(pipe, "through"); }, [] {}).ok);
  char got[16] = {};
  // 7 bytes, the length of "through".
  EXPECT_EQ(::read(reader, got, sizeof got), 7);
  EXPECT_EQ(std::string(got), "through");
  ::close(reader);
  // Writing to the pipe made no temporary file.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"pipe"});
}

TEST_F(FsWrite, AFolderSwappedForALinkDuringAWriteKeepsItsOldFileAndNoTemporaryFile) {
  const auto real = make_folder("real");
  const auto elsewhere = make_folder("elsewhere");
  const auto target = real / "t.vault";
  write_text(target, "the old vault");
  access.scope.allow_file(target.string());
  struct Case {
    const char* name;
    std::function<InvokeReply(const std::string& token)> step;
    std::string error;
  };
  // The end is refused as forbidden once the folder is a link; an abort and the end-of-process
  // cleanup answer with no error. The cleanup case comes last, because after remove_all no write
  // opens (see TheEndOfTheProcessRemoves…).
  const Case cases[] = {
      {"its end", [this](const std::string& t) { return end(t, 9); }, forbidden(target)},
      {"its abort", [this](const std::string& t) { return abort(t); }, ""},
      {"the end of the process",
       [this](const std::string&) {
         writes.temporaries.remove_all();
         return InvokeReply{};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto token = begun(target);
    ASSERT_TRUE(piece(token, 0, "new bytes").ok);
    // The real folder moves aside and a link to "elsewhere" takes its name, while the write's
    // temporary file sits in the moved folder.
    fs::rename(real, dir.path() / "moved");
    fs::create_directory_symlink("elsewhere", real);
    EXPECT_EQ(c.step(token).error, c.error);
    // The temporary file was removed from the moved folder itself, not through the link, and the
    // old file is untouched.
    EXPECT_EQ(dir.entries("moved"), std::vector<std::string>{"t.vault"});
    EXPECT_EQ(read_file(dir.path() / "moved" / "t.vault"), "the old vault");
    EXPECT_EQ(dir.entries("elsewhere"), std::vector<std::string>{});
    // Puts the real folder back for the next case.
    fs::remove(real);
    fs::rename(dir.path() / "moved", real);
  }
}

// The calls of `write_steps` with `arguments`, as `strace` records the calls named by `trace`, one per line.
std::vector<std::string> recorded_calls(const fs::path& log, const std::string& trace,
                                        std::vector<std::string> arguments) {
  // -f follows child processes, -qq drops attach messages, -s 4096 keeps long names whole, and
  // signal=none keeps signal lines out of the log written by -o.
  std::vector<std::string> argv{"strace",         "-f", "-qq",         "-s", "4096",       "-e",
                                "trace=" + trace, "-e", "signal=none", "-o", log.string(), WRITE_STEPS_EXE};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  gint status = 0;
  g_autoptr(GError) error = nullptr;
  // G_SPAWN_SEARCH_PATH finds strace on PATH.
  const bool ran = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                                &status, &error);
  EXPECT_TRUE(ran) << "strace (scripts/install-deps installs it): " << (error ? error->message : "");
  // g_spawn_check_wait_status succeeds only for a normal exit with status 0.
  EXPECT_TRUE(ran && g_spawn_check_wait_status(status, nullptr));
  std::vector<std::string> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

// Escapes only '.', the one regex character in the names used here.
std::string regex_text(const std::string& text) { return std::regex_replace(text, std::regex("\\."), "\\."); }

TEST(FsWriteOnDisk, TheNewFileIsFlushedBeforeItTakesTheTargetsPlace) {
  TempDir dir;
  const auto out = dir.path() / "out";
  fs::create_directory(out);
  const auto calls =
      recorded_calls(dir.path() / "calls", "openat,fsync,fdatasync,close,rename,renameat,renameat2", {out.string()});

  for (const std::string target : {"whole.vault", "pieces.vault"}) {
    SCOPED_TRACE(target);
    // openat(4, ".whole.vault.drevanto-…", O_RDWR|O_CREAT|…, 0666) = 5
    const std::regex created("openat\\(\\d+, \"(\\." + regex_text(target) +
                             "\\.drevanto-[^\"]+)\", [^)]*O_CREAT[^)]*\\) = (\\d+)");
    std::string temporary;
    std::string fd;
    std::size_t at = 0;
    // Takes the first creation of a temporary file for this target.
    for (; at < calls.size(); ++at) {
      std::smatch match;
      if (std::regex_search(calls[at], match, created)) {
        temporary = match[1];
        fd = match[2];
        break;
      }
    }
    ASSERT_FALSE(temporary.empty()) << "no temporary file was created";
    bool flushed = false;
    bool renamed = false;
    // Scans from the creation until the rename that moves the temporary file.
    for (++at; at < calls.size() && !renamed; ++at) {
      const auto& call = calls[at];
      if (call.find("fsync(" + fd + ")") != std::string::npos ||
          call.find("fdatasync(" + fd + ")") != std::string::npos) {
        flushed = true;
      }
      // A close of that descriptor number before any flush ends the search, because the number may
      // be reused later, and `renamed` stays false.
      if (call.find("close(" + fd + ")") != std::string::npos && !flushed) break;
      if (call.find("rename") != std::string::npos && call.find('"' + temporary + '"') != std::string::npos) {
        renamed = true;
        EXPECT_TRUE(flushed) << "renamed before its flush: " << call;
        // The rename must also name the target as its destination.
        EXPECT_NE(call.find('"' + target + '"'), std::string::npos) << call;
      }
    }
    EXPECT_TRUE(renamed) << "the temporary file never took the target's place";
  }
}

TEST(FsWriteOnDisk, AStagedCopyIsRecordedFlushedFirstAndTheTargetIsFlushedBeforeTheRecordGoes) {
  TempDir dir;
  const auto out = dir.path() / "out";
  fs::create_directories(out / "locked");
  fs::create_directories(out / "staging");
  write_text(out / "locked" / "staged.vault", "the old vault");
  for (const auto& path : {dir.path(), out, out / "staging"}) fs::permissions(path, fs::perms::all);
  // Mode 0666 on the target inside a 0555 folder, so the steps program must go through a staged
  // copy.
  fs::permissions(out / "locked" / "staged.vault",
                  fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  fs::permissions(out / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const auto calls = recorded_calls(dir.path() / "calls", "openat,fsync,fdatasync,close,pwrite64,unlinkat",
                                    {"--staged", out.string()});
  fs::permissions(out / "locked", fs::perms::all);
  // The steps program writes two 50000-byte pattern blocks in order.
  EXPECT_TRUE(read_file(out / "locked" / "staged.vault") == pattern_bytes(50000) + pattern_bytes(50000));

  // In order: the target opened for the copy, the record made and flushed, the bytes
  // copied, the target flushed after its last byte and closed, the record removed.
  const auto find = [&calls](std::size_t from, const std::string& pattern, std::smatch* match = nullptr) {
    const std::regex wanted(pattern);
    std::smatch found;
    for (std::size_t at = from; at < calls.size(); ++at) {
      if (std::regex_search(calls[at], found, wanted)) {
        if (match) *match = found;
        return at;
      }
    }
    return calls.size();
  };
  std::smatch match;
  // The copy opens the existing target write-only, without creating or truncating it, and without
  // following a link.
  const auto opened =
      find(0, R"re(openat\(\d+, "staged\.vault", O_WRONLY\|O_NOCTTY\|O_NOFOLLOW\|O_CLOEXEC\) = (\d+))re", &match);
  ASSERT_LT(opened, calls.size()) << "the target was never opened for the copy";
  const std::string target = match[1];
  // The ".copy" record must be created after the target was opened.
  const auto recorded =
      find(opened, R"re(openat\(\d+, "(\.drevanto-[^"]+\.copy)", [^)]*O_CREAT[^)]*\) = (\d+))re", &match);
  ASSERT_LT(recorded, calls.size()) << "no copy record was made";
  const std::string record_name = match[1];
  const std::string record = match[2];
  const auto record_flushed = find(recorded, "fsync\\(" + record + "\\)");
  // Its own flush, before its close: the folder's flush after it may get the same number.
  EXPECT_LT(record_flushed, find(recorded, "close\\(" + record + "\\)")) << "the record was closed unflushed";
  // The first byte written into the target.
  const auto copied = find(opened, "pwrite64\\(" + target + ", ");
  EXPECT_LT(record_flushed, copied) << "the copy began before its record was flushed";
  const auto flushed = find(copied, "(fsync|fdatasync)\\(" + target + "\\)");
  const auto closed = find(copied, "close\\(" + target + "\\)");
  ASSERT_LT(flushed, closed) << "the target was closed without a flush";
  // No pwrite64 to the target between its flush and its close: the next one after the flush comes
  // after the close or not at all.
  EXPECT_GT(find(flushed, "pwrite64\\(" + target + ", "), closed) << "bytes were copied after the flush";
  // The record is removed by its own name only after the target was flushed.
  EXPECT_LT(flushed, find(closed, "unlinkat\\(\\d+, \"" + regex_text(record_name) + "\", 0\\)"))
      << "the record was removed before the target's flush";
}

// ---- writes in pieces

TEST_F(FsWrite, PiecesInAnyOrderAndAtOnceMakeTheFile) {
  const auto target = dir.path() / "pieces.vault";
  write_text(target, "the old file, longer than nothing");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  access.scope.allow_file(target.string());
  // 300 KiB + 7 bytes, so no piece falls on a round boundary; 12 full pieces plus 1234 bytes make
  // 13 pieces.
  constexpr std::size_t kPiece = 300 * 1024 + 7;
  const auto bytes = pattern_bytes(kPiece * 12 + 1234);

  const auto token = begun(target);
  // A token is 32 lower-case hex digits.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::vector<std::size_t> offsets;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) offsets.push_back(offset);
  // A fixed seed gives the same shuffled order on every run.
  std::shuffle(offsets.begin(), offsets.end(), std::mt19937(7));
  std::vector<std::thread> senders;
  std::vector<InvokeReply> replies(offsets.size());
  // Each piece is sent from its own thread, so all of them are in flight at once.
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    senders.emplace_back([&, i] { replies[i] = piece(token, offsets[i], bytes.substr(offsets[i], kPiece)); });
  }
  for (auto& sender : senders) sender.join();
  for (const auto& reply : replies) {
    EXPECT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(reply.value.is_null());
  }
  // The target is unchanged until the end.
  EXPECT_EQ(read_file(target), "the old file, longer than nothing");  // nothing moves before the end

  const auto ended = end(token, bytes.size());
  ASSERT_TRUE(ended.ok) << ended.error;
  EXPECT_TRUE(ended.value.is_null());
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"pieces.vault"});
  // After the end the token is forgotten.
  EXPECT_EQ(end(token, bytes.size()).error, "no file write in progress for this id");

  // An empty file needs no piece at all.
  ASSERT_TRUE(end(begun(target), 0).ok);
  EXPECT_EQ(read_file(target), "");
}

TEST_F(FsWrite, AnEndThatDoesNotMatchThePiecesKeepsTheOldFile) {
  const auto target = dir.path() / "kept.vault";
  write_text(target, "the old vault");
  access.scope.allow_file(target.string());
  struct Piece {
    std::uint64_t offset;
    std::size_t size;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::uint64_t size;
    const char* why;
  };
  // An end checks the pieces against the size from byte 0 upward and names the first byte no piece
  // covers, the first overlap, or how far the pieces reach past the size, here 200 against 150.
  const Case cases[] = {
      {"a missing piece", {{0, 100}, {200, 100}}, 300, "no piece covers byte 100"},
      {"a missing start", {{100, 100}}, 200, "no piece covers byte 0"},
      {"a missing tail", {{0, 100}}, 150, "no piece covers byte 100"},
      {"overlapping pieces", {{0, 100}, {50, 100}}, 150, "pieces overlap at byte 50"},
      {"the same piece twice", {{0, 100}, {0, 100}}, 100, "pieces overlap at byte 0"},
      {"a size too small", {{0, 100}, {100, 100}}, 150, "the pieces reach byte 200, past the size 150"},
      {"no piece for a size", {}, 10, "no piece covers byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto token = begun(target);
    for (const auto& p : c.pieces) ASSERT_TRUE(piece(token, p.offset, pattern_bytes(p.size)).ok);
    EXPECT_EQ(end(token, c.size).error,
              "failed to write bytes to file at path: " + target.string() + " with error: " + c.why);
    EXPECT_EQ(read_file(target), "the old vault");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"kept.vault"});
    // A refused end forgets its write, so its token takes no more pieces.
    EXPECT_EQ(piece(token, 0, "x").error, "no file write in progress for this id");
  }
}

TEST_F(FsWrite, AnAbortedOrFailedWriteLeavesNoTraceAndForgetsItsToken) {
  const auto target = dir.path() / "kept.vault";
  write_text(target, "the old vault");
  access.scope.allow_file(target.string());

  auto token = begun(target);
  ASSERT_TRUE(piece(token, 0, "half").ok);
  // The target and the temporary file beside it.
  EXPECT_EQ(dir.entries().size(), 2u);  // the temporary file beside the target
  const auto aborted = abort(token);
  ASSERT_TRUE(aborted.ok);
  EXPECT_TRUE(aborted.value.is_null());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"kept.vault"});
  EXPECT_EQ(piece(token, 4, "more").error, "no file write in progress for this id");
  EXPECT_EQ(end(token, 4).error, "no file write in progress for this id");
  // Aborting an unknown token still succeeds.
  EXPECT_TRUE(abort(token).ok);  // giving up twice is still given up

  token = begun(target);
  auto failing = raw_request("plugin:fs|write_file", "", {{"write-id", token}, {"write-offset", "0"}});
  failing.body = std::make_unique<testing::FailingSource>("some bytes", "connection lost");
  EXPECT_EQ(commands.at("write_file")(failing).error,
            "failed to write bytes to file at path: " + target.string() + " with error: connection lost");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"kept.vault"});
  // A piece sent beside the failed one learns why the write ended, whichever answer comes first.
  EXPECT_EQ(piece(token, 10, "later").error,
            "failed to write bytes to file at path: " + target.string() + " with error: connection lost");
  // The end gives the generic text instead.
  EXPECT_EQ(end(token, 15).error, write_failure(target, "a piece of this write failed"));
  EXPECT_TRUE(abort(token).ok);
  EXPECT_EQ(read_file(target), "the old vault");

  // A token of the right form but never given, and the empty string, both reach no write.
  for (const auto* unknown : {"0123456789abcdef0123456789abcdef", ""}) {
    EXPECT_EQ(piece(unknown, 0, "x").error, "no file write in progress for this id");
    EXPECT_EQ(end(unknown, 1).error, "no file write in progress for this id");
  }
}

TEST_F(FsWrite, UnknownAndNearMissTokensReachNoOpenWrite) {
  const auto first = dir.path() / "first.vault";
  const auto second = dir.path() / "second.vault";
  access.scope.allow_file(first.string());
  access.scope.allow_file(second.string());
  const auto token = begun(first);
  const auto other = begun(second);
  ASSERT_TRUE(piece(token, 0, "A").ok);
  ASSERT_TRUE(piece(other, 0, "B").ok);

  std::string flipped = token;
  // Changes only the last character.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string upper = token;
  // Upper-cases the hex letters, since tokens are lower case.
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  for (const std::string& near : {std::string("0123456789abcdef0123456789abcdef"), flipped, upper, token.substr(0, 31),
                                  token + "0", " " + token, token.substr(0, 16), std::string()}) {
    SCOPED_TRACE(near);
    // A token made only of digits is unchanged by upper-casing, so that case is skipped.
    if (near == token) continue;  // upper-casing a token of digits only
    EXPECT_EQ(piece(near, 1, "X").error, kNoWriteForId);
    EXPECT_EQ(end(near, 1).error, kNoWriteForId);
    // An abort of a token that names no write still answers ok and touches neither open write.
    EXPECT_TRUE(abort(near).ok);
  }
  // Both writes survived every near miss with their one-byte piece.
  ASSERT_TRUE(end(token, 1).ok);
  ASSERT_TRUE(end(other, 1).ok);
  EXPECT_EQ(read_file(first), "A");
  EXPECT_EQ(read_file(second), "B");
}

TEST_F(FsWrite, AnAbortThatMeetsOrFollowsAnEndAnswersWhatTheEndDid) {
  const auto target = dir.path() / "raced.vault";
  access.scope.allow_file(target.string());
  struct Case {
    const char* name;
    std::uint64_t size;  // the end's size; the one piece holds 5 bytes
    std::string abort_error;
    std::string file;
  };
  // An end of size 5 matches the 5-byte piece and puts the file in place, so the abort that waited
  // is too late. An end of 9 fails, and the abort then succeeds with nothing to undo.
  const Case cases[] = {
      {"an end that puts the file in place", 5,
       "too late to abort: the write had ended and the file at path: " + target.string() + " was written", "piece"},
      {"an end that fails", 9, "", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(target, "old");
    const auto token = begun(target);
    auto held = std::make_unique<HeldSource>("piece");
    HeldSource& body = *held;
    // The piece blocks inside HeldSource::read, holding its write busy.
    auto piece_reply = std::async(std::launch::async, [&] {
      return send_body({{"write-id", token}, {"write-offset", "0"}}, std::move(held));
    });
    body.wait_until_read();
    // The end starts while that piece is still in flight.
    auto end_reply = std::async(std::launch::async, [&] { return end(token, c.size); });
    // The end has begun once the write takes no more pieces.
    while (piece(token, 0, "").ok) std::this_thread::yield();
    // The abort's thread sends its own thread id, so the test can watch it block.
    std::promise<pid_t> abort_thread;
    auto abort_reply = std::async(std::launch::async, [&] {
      abort_thread.set_value(gettid());
      return abort(token);
    });
    // The abort now waits for the end, which waits for the held piece.
    wait_until_waiting(abort_thread.get_future().get());  // the abort waits for the end
    // Releasing the body lets the piece finish, then the end, then the abort.
    body.release();
    EXPECT_TRUE(piece_reply.get().ok);
    // The end succeeds only in the case where the abort reports it was too late.
    EXPECT_EQ(end_reply.get().ok, c.abort_error.size() > 0);
    EXPECT_EQ(abort_reply.get().error, c.abort_error);
    // A later abort of the same token gives the same answer.
    EXPECT_EQ(abort(token).error, c.abort_error);  // and once it is over
    EXPECT_EQ(read_file(target), c.file);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"raced.vault"});
  }
}

TEST_F(FsWrite, AWindowHoldsAFewOpenWritesAndLosesThemWithItsPage) {
  std::vector<std::string> tokens;
  // Grants one target more than the per-window limit but begins only up to the limit; the last one
  // is kept for the refused begin.
  for (std::size_t i = 0; i <= kOpenWritesPerWindow; ++i) {
    const auto target = dir.path() / ("w" + std::to_string(i) + ".vault");
    access.scope.allow_file(target.string());
    if (i < kOpenWritesPerWindow) tokens.push_back(begun(target));
  }
  const auto one_more = dir.path() / ("w" + std::to_string(kOpenWritesPerWindow) + ".vault");
  EXPECT_EQ(begin(one_more).error,
            "too many file writes open in this window (16): end or abort one before beginning another");
  // A write for another window is counted apart and is accepted.
  const auto elsewhere = begun(one_more, "other");
  ASSERT_TRUE(abort(tokens.back()).ok);
  // Aborting one write frees a slot in "main".
  tokens.back() = begun(one_more);
  // 16 temporary files for "main" plus one for "other"; no target exists yet.
  EXPECT_EQ(dir.entries().size(), kOpenWritesPerWindow + 1);  // their temporary files

  writes.pieces.abort_all_of("main");  // what a page that goes away does
  // Only the other window's temporary file remains.
  EXPECT_EQ(dir.entries().size(), 1u);
  for (const auto& token : tokens) EXPECT_EQ(piece(token, 0, "x").error, kNoWriteForId);
  ASSERT_TRUE(piece(elsewhere, 0, "kept").ok);
  ASSERT_TRUE(end(elsewhere, 4).ok);
  EXPECT_EQ(read_file(one_more), "kept");
  // After the end only that target remains, with no temporary file.
  EXPECT_EQ(dir.entries().size(), 1u);
}

TEST_F(FsWrite, AWriteLeftIdleIsGivenUpButNotOneBeingWritten) {
  const auto idle = dir.path() / "idle.vault";
  const auto busy = dir.path() / "busy.vault";
  access.scope.allow_file(idle.string());
  access.scope.allow_file(busy.string());
  const auto idle_token = begun(idle);
  const auto busy_token = begun(busy);
  ASSERT_TRUE(piece(idle_token, 0, "idle").ok);
  // Both writes are younger than an hour, so nothing is given up.
  writes.pieces.abort_idle(1h);
  // Both writes still have their temporary files.
  EXPECT_EQ(dir.entries().size(), 2u);

  auto held = std::make_unique<HeldSource>("busy");
  HeldSource& body = *held;
  auto reply = std::async(std::launch::async, [&] {
    return send_body({{"write-id", busy_token}, {"write-offset", "0"}}, std::move(held));
  });
  body.wait_until_read();
  // With a limit of zero, every write is idle except the one whose piece is being read.
  writes.pieces.abort_idle(0s);
  // The idle write was given up, so its token is forgotten.
  EXPECT_EQ(piece(idle_token, 4, "x").error, kNoWriteForId);
  body.release();
  ASSERT_TRUE(reply.get().ok);
  ASSERT_TRUE(end(busy_token, 4).ok);
  EXPECT_EQ(read_file(busy), "busy");
  // Only the busy target remains; the idle write's temporary file is gone.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"busy.vault"});
}

TEST_F(FsWrite, APieceJustBeforeTheIdleLimitKeepsTheWriteAlive) {
  const auto target = dir.path() / "fed.vault";
  access.scope.allow_file(target.string());
  const auto token = begun(target);
  const auto begun_by = PieceWrites::Clock::now();
  while (PieceWrites::Clock::now() == begun_by) std::this_thread::yield();
  // Sent after the clock has moved past the begin's time.
  ASSERT_TRUE(piece(token, 0, "fed").ok);
  // The limit as it is reached an hour after the begin: the piece came later.
  writes.pieces.abort_idle(1h, begun_by + 1h);
  ASSERT_TRUE(end(token, 3).ok);
  EXPECT_EQ(read_file(target), "fed");
}

TEST_F(FsWrite, APieceOf64MiBIsTakenAndOneByteMoreIsRefused) {
  const auto target = dir.path() / "large.vault";
  access.scope.allow_file(target.string());
  // 64 MiB exactly, the largest piece accepted.
  const std::string largest = pattern_bytes(std::size_t(64) << 20);
  const auto token = begun(target);
  ASSERT_TRUE(piece(token, 0, largest).ok);
  ASSERT_TRUE(end(token, largest.size()).ok);
  EXPECT_TRUE(read_file(target) == largest);

  const auto refused = begun(target);
  // One byte over 64 MiB is refused as a write failure.
  EXPECT_EQ(piece(refused, 0, largest + "x").error, write_failure(target, "a file piece is larger than 64 MiB"));
  // After the refused piece, the end reports that a piece of this write failed.
  EXPECT_EQ(end(refused, largest.size() + 1).error, write_failure(target, "a piece of this write failed"));
  // The content of the earlier full write is untouched.
  EXPECT_TRUE(read_file(target) == largest);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"large.vault"});
}

TEST_F(FsWrite, RequestsThatAreNotWhatTheyShouldBeAreNamed) {
  const auto target = dir.path() / "x.vault";
  access.scope.allow_file(target.string());
  const auto token = begun(target);
  // Each malformed request gets its own text. The offset must be plain decimal digits that fit a
  // signed 64-bit number: 9223372036854775808 is 2^63, one past the largest.
  const std::pair<Headers, std::string> cases[] = {
      {{}, "write_file needs the target in the path header"},
      {{{"path", "%2Fa%zz"}}, "the path header is not a percent-encoded UTF-8 path: %2Fa%zz"},
      {{{"path", encode_path(target.string())}, {"options", "not json"}},
       "the options header is not a JSON object: not json"},
      {{{"path", encode_path(target.string())}, {"options", "[]"}}, "the options header is not a JSON object: []"},
      {{{"write-id", token}}, "a file piece needs the write-offset header"},
      {{{"write-id", token}, {"write-offset", ""}}, "the write-offset header is not a decimal byte offset: "},
      {{{"write-id", token}, {"write-offset", "-1"}}, "the write-offset header is not a decimal byte offset: -1"},
      {{{"write-id", token}, {"write-offset", "+1"}}, "the write-offset header is not a decimal byte offset: +1"},
      {{{"write-id", token}, {"write-offset", "0x10"}}, "the write-offset header is not a decimal byte offset: 0x10"},
      {{{"write-id", token}, {"write-offset", "1 "}}, "the write-offset header is not a decimal byte offset: 1 "},
      {{{"write-id", token}, {"write-offset", "9223372036854775808"}},
       "the write-offset header is not a decimal byte offset: 9223372036854775808"},
      {{{"write-id", token}, {"write-piece", "end"}}, "write-piece end needs the write-size header"},
      {{{"write-id", token}, {"write-piece", "end"}, {"write-size", "1e3"}},
       "the write-size header is not a decimal byte count: 1e3"},
      {{{"write-id", token}, {"write-piece", "finish"}}, "the write-piece header is not begin, end or abort: finish"},
      {{{"write-id", token}, {"write-piece", "begin"}},
       "write-piece begin starts a new write: it takes the path header, not write-id"},
      {{{"write-piece", "end"}, {"write-size", "0"}}, "write-piece end needs the write-id header"},
      {{{"write-piece", "abort"}}, "write-piece abort needs the write-id header"},
      {{{"write-piece", "Begin"}}, "the write-piece header is not begin, end or abort: Begin"},
  };
  for (const auto& [headers, error] : cases) EXPECT_EQ(send(headers).error, error);
  // A begin must have an empty body.
  EXPECT_EQ(send({{"path", encode_path(target.string())}, {"write-piece", "begin"}}, "bytes").error,
            "write-piece begin takes an empty body");
  auto json_body = json_request("plugin:fs|write_file", {{"data", "x"}});
  json_body.headers["path"] = encode_path(target.string());
  // A JSON body is refused; only raw bytes are accepted.
  EXPECT_EQ(commands.at("write_file")(json_body).error, "write_file takes the file's bytes as the raw request body");
  // None of the malformed requests wrote the target.
  EXPECT_FALSE(fs::exists(target));
  // The write is still open after a malformed request.
  ASSERT_TRUE(piece(token, 0, "x").ok);
  ASSERT_TRUE(end(token, 1).ok);
  EXPECT_EQ(read_file(target), "x");
  EXPECT_TRUE(write(target, "y", nullptr).ok);  // options are optional
  EXPECT_EQ(read_file(target), "y");
}

TEST_F(FsWrite, RefusesADeepOrLongOptionsHeaderEchoingAtMostItsStart) {
  const auto target = dir.path() / "x.vault";
  access.scope.allow_file(target.string());
  // 50000 levels of nested arrays, far past the limit of 512.
  const std::string deep = R"({"baseDir":)" + std::string(50000, '[') + std::string(50000, ']') + "}";
  const std::string long_text(5000, 'o');
  // An echoed header is cut to its first 200 characters followed by "...". For a non-string
  // baseDir, the echo starts with its JSON text, so `["` plus 198 'o's make the 200.
  const std::pair<std::string, std::string> cases[] = {
      {deep, "the options header nests arrays and objects deeper than 512 levels"},
      {long_text, "the options header is not a JSON object: " + std::string(200, 'o') + "..."},
      {R"({"baseDir":[")" + long_text + R"("]})",
       "the baseDir option is not the name of a base directory: [\"" + std::string(198, 'o') + "..."},
      {R"({"baseDir":")" + long_text + R"("})", "unknown base directory: " + std::string(200, 'o') + "..."},
  };
  for (const auto& [options, expected] : cases) EXPECT_EQ(write(target, "x", options.c_str()).error, expected);
  // The offset header is echoed with the same cut.
  EXPECT_EQ(send({{"write-id", "t"}, {"write-offset", long_text}}).error,
            "the write-offset header is not a decimal byte offset: " + std::string(200, 'o') + "...");
  // The path header as well: "%zz" plus 197 'o's make 200.
  EXPECT_EQ(send({{"path", "%zz" + long_text}}).error,
            "the path header is not a percent-encoded UTF-8 path: %zz" + std::string(197, 'o') + "...");
  // No file was made.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FsWrite, TheEndOfTheProcessRemovesTheFilesOfWritesStillOpen) {
  const auto target = dir.path() / "kept.vault";
  write_text(target, "the old vault");
  access.scope.allow_file(target.string());
  const auto token = begun(target);
  ASSERT_TRUE(piece(token, 0, "half").ok);
  ASSERT_EQ(dir.entries().size(), 2u);

  // Removes the temporary file of the write still open.
  writes.temporaries.remove_all();  // what the plug-in's teardown does
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"kept.vault"});
  // The removed write cannot be ended.
  EXPECT_FALSE(end(token, 4).ok);
  // After remove_all, a new write fails to open with "Operation canceled".
  EXPECT_EQ(write(target, "late").error,
            "failed to open file at path: " + target.string() + " with error: Operation canceled");
  EXPECT_EQ(read_file(target), "the old vault");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"kept.vault"});
}

}  // namespace
}  // namespace drevanto::plugins
