// write_file's rules on disk: links inside granted folders, base directories,
// targets the user may not write, and writes that arrive in pieces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "plugin_test_support.hpp"
#include "plugins/fs.hpp"

namespace drevanto::plugins {
namespace {

namespace fs = std::filesystem;
using shell::InvokeReply;
using testing::encode_path;
using testing::pattern_bytes;
using testing::raw_request;
using testing::read_file;
using testing::TempDir;
using Headers = std::map<std::string, std::string, std::less<>>;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class FsWrite : public ::testing::Test {
 protected:
  InvokeReply send(Headers headers, std::string body = "") {
    auto request = raw_request("plugin:fs|write_file", std::move(body), std::move(headers));
    return commands.at("write_file")(request);
  }
  InvokeReply write(const fs::path& path, std::string bytes, std::string options = "{}") {
    return send({{"path", encode_path(path.string())}, {"options", std::move(options)}}, std::move(bytes));
  }
  InvokeReply begin(const fs::path& path, std::string options = "{}") {
    return send({{"path", encode_path(path.string())}, {"options", std::move(options)}, {"write-piece", "begin"}});
  }
  // Begins a write that must be accepted; gives its token.
  std::string begun(const fs::path& path) {
    const auto reply = begin(path);
    EXPECT_TRUE(reply.ok) << reply.error;
    return reply.ok ? reply.value.get<std::string>() : "";
  }
  InvokeReply piece(const std::string& token, std::uint64_t offset, std::string bytes) {
    return send({{"write-id", token}, {"write-offset", std::to_string(offset)}}, std::move(bytes));
  }
  InvokeReply end(const std::string& token, std::uint64_t size) {
    return send({{"write-id", token}, {"write-piece", "end"}, {"write-size", std::to_string(size)}});
  }
  InvokeReply abort(const std::string& token) { return send({{"write-id", token}, {"write-piece", "abort"}}); }

  fs::path make_folder(const fs::path& relative) {
    fs::create_directories(dir.path() / relative);
    return dir.path() / relative;
  }

  TempDir dir;
  FsAccess access;
  FileWrites writes;
  BlockingCommands commands = fs_commands(access, writes);
};

std::string forbidden(const fs::path& path) { return "forbidden path: " + path.string(); }

// ---- symbolic links

TEST_F(FsWrite, LinksInsideAGrantedFolderDoNotLeadOutOfIt) {
  const auto granted = make_folder("granted");
  const auto outside = make_folder("outside");
  write_text(outside / "file", "outside content");
  make_folder("granted/sub");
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
  for (const Case& c : {Case{"link/x.vault", false}, Case{"absolute/x.vault", false}, Case{"flink", false},
                        Case{"chain/x.vault", false}, Case{"link/../x.vault", true}, Case{"inner/x.vault", true},
                        Case{"inner-file", true}, Case{"dangling", true}}) {
    SCOPED_TRACE(c.path);
    const auto requested = granted.string() + "/" + c.path;
    const auto reply = write(requested, "new bytes");
    EXPECT_EQ(reply.ok, c.written);
    if (!c.written) EXPECT_EQ(reply.error, forbidden(requested));
  }
  EXPECT_EQ(dir.entries("outside"), std::vector<std::string>{"file"});
  EXPECT_EQ(read_file(outside / "file"), "outside content");
  EXPECT_EQ(read_file(granted / "sub" / "x.vault"), "new bytes");
  EXPECT_EQ(read_file(granted / "sub" / "kept"), "new bytes");
  // The link that led nowhere was replaced by the file, in the granted folder.
  EXPECT_FALSE(fs::is_symlink(granted / "dangling"));
  EXPECT_EQ(read_file(granted / "dangling"), "new bytes");
}

TEST_F(FsWrite, APickedFileThatIsALinkIsWrittenThrough) {
  const auto outside = make_folder("outside");
  write_text(outside / "file", "old");
  const auto picked = make_folder("picked") / "vault link";
  fs::create_symlink("../outside/file", picked);
  access.scope.allow_file(picked.string());
  ASSERT_TRUE(write(picked, "through the link").ok);
  EXPECT_TRUE(fs::is_symlink(picked));
  EXPECT_EQ(read_file(outside / "file"), "through the link");
  EXPECT_EQ(dir.entries("outside"), std::vector<std::string>{"file"});
}

TEST_F(FsWrite, AGrantedFolderReachedThroughALinkStaysWritable) {
  make_folder("real home/u");
  fs::create_directory_symlink("real home", dir.path() / "home");
  const auto picked_file = dir.path() / "home" / "u" / "a.vault";
  const auto picked_folder = dir.path() / "home" / "u";
  access.scope.allow_file(picked_file.string());
  ASSERT_TRUE(write(picked_file, "a").ok);
  access.scope.allow_directory(picked_folder.string(), false);
  ASSERT_TRUE(write(picked_folder / "b.vault", "b").ok);
  EXPECT_EQ(dir.entries("real home/u"), (std::vector<std::string>{"a.vault", "b.vault"}));
}

// ---- base directories

TEST_F(FsWrite, ABaseDirectoryIsJoinedBeforeTheScopeCheck) {
  const auto app_data = make_folder("app data");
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
    const auto reply = write(c.path, "based", c.options);
    EXPECT_EQ(reply.error, c.error);
    EXPECT_EQ(reply.ok, c.error.empty());
  }
  EXPECT_EQ(read_file(app_data / "notes" / "x.vault"), "based");
  EXPECT_EQ(dir.entries("app data/notes"), std::vector<std::string>{"x.vault"});

  // The piecewise road takes the same options at its beginning.
  const auto token = begin("notes/x.vault", R"({"baseDir":"$APPDATA"})");
  ASSERT_TRUE(token.ok) << token.error;
  EXPECT_EQ(begin("notes/x.vault", R"({"baseDir":"$NOPE"})").error, "unknown base directory: $NOPE");
}

// ---- targets the user may not write

// Runs `write` as a user without the superuser's override, so that a file's own
// permissions decide, and gives its reply.
InvokeReply as_unprivileged(const std::function<InvokeReply()>& write) {
  if (geteuid() != 0) return write();
  int channel[2];
  if (pipe(channel) != 0) return {false, nullptr, "pipe failed"};
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    std::string out = "no user to run as";
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      const auto reply = write();
      out = (reply.ok ? "1" : "0") + (reply.ok ? reply.value.dump() : reply.error);
    }
    (void)!::write(channel[1], out.data(), out.size());
    _exit(0);
  }
  close(channel[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t count; (count = read(channel[0], buffer, sizeof buffer)) > 0;) out.append(buffer, count);
  close(channel[0]);
  waitpid(child, nullptr, 0);
  if (out.empty() || (out[0] != '0' && out[0] != '1')) return {false, nullptr, "child: " + out};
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
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"read only.vault"});
}

// ---- piecewise writes

TEST_F(FsWrite, PiecesInAnyOrderAndAtOnceMakeTheFile) {
  const auto target = dir.path() / "pieces.vault";
  write_text(target, "the old file, longer than nothing");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  access.scope.allow_file(target.string());
  constexpr std::size_t kPiece = 300 * 1024 + 7;
  const auto bytes = pattern_bytes(kPiece * 12 + 1234);

  const auto token = begun(target);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::vector<std::size_t> offsets;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) offsets.push_back(offset);
  std::shuffle(offsets.begin(), offsets.end(), std::mt19937(7));
  std::vector<std::thread> senders;
  std::vector<InvokeReply> replies(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    senders.emplace_back([&, i] { replies[i] = piece(token, offsets[i], bytes.substr(offsets[i], kPiece)); });
  }
  for (auto& sender : senders) sender.join();
  for (const auto& reply : replies) {
    EXPECT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(reply.value.is_null());
  }
  EXPECT_EQ(read_file(target), "the old file, longer than nothing");  // nothing moves before the end

  const auto ended = end(token, bytes.size());
  ASSERT_TRUE(ended.ok) << ended.error;
  EXPECT_TRUE(ended.value.is_null());
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"pieces.vault"});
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
    EXPECT_EQ(piece(token, 0, "x").error, "no file write in progress for this id");
  }
}

TEST_F(FsWrite, AnAbortedOrFailedWriteLeavesNoTraceAndForgetsItsToken) {
  const auto target = dir.path() / "kept.vault";
  write_text(target, "the old vault");
  access.scope.allow_file(target.string());

  auto token = begun(target);
  ASSERT_TRUE(piece(token, 0, "half").ok);
  EXPECT_EQ(dir.entries().size(), 2u);  // the temporary file beside the target
  const auto aborted = abort(token);
  ASSERT_TRUE(aborted.ok);
  EXPECT_TRUE(aborted.value.is_null());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"kept.vault"});
  EXPECT_EQ(piece(token, 4, "more").error, "no file write in progress for this id");
  EXPECT_EQ(end(token, 4).error, "no file write in progress for this id");
  EXPECT_TRUE(abort(token).ok);  // giving up twice is still given up

  token = begun(target);
  auto failing = raw_request("plugin:fs|write_file", "", {{"write-id", token}, {"write-offset", "0"}});
  failing.body = std::make_unique<testing::FailingSource>("some bytes", "connection lost");
  EXPECT_EQ(commands.at("write_file")(failing).error,
            "failed to write bytes to file at path: " + target.string() + " with error: connection lost");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"kept.vault"});
  EXPECT_EQ(piece(token, 10, "later").error, "no file write in progress for this id");
  EXPECT_EQ(end(token, 15).error, "no file write in progress for this id");
  EXPECT_EQ(read_file(target), "the old vault");

  for (const auto* unknown : {"0123456789abcdef0123456789abcdef", ""}) {
    EXPECT_EQ(piece(unknown, 0, "x").error, "no file write in progress for this id");
    EXPECT_EQ(end(unknown, 1).error, "no file write in progress for this id");
  }
}

TEST_F(FsWrite, BeginRunsEveryCheckOfAWrite) {
  const auto never = dir.path() / "never picked.vault";
  EXPECT_EQ(begin(never).error, forbidden(never));
  const auto folder = make_folder("a folder");
  access.scope.allow_file(folder.string());
  EXPECT_EQ(begin(folder).error, "failed to open file at path: " + folder.string() + " with error: Is a directory");
  const auto missing = dir.path() / "no such folder" / "x.vault";
  access.scope.allow_file(missing.string());
  EXPECT_EQ(begin(missing).error,
            "failed to open file at path: " + missing.string() + " with error: No such file or directory");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"a folder"});

  const auto target = dir.path() / "x.vault";
  access.scope.allow_file(target.string());
  EXPECT_NE(begun(target), begun(target));
  EXPECT_EQ(send({{"path", encode_path(target.string())}, {"write-piece", "begin"}}, "bytes").error,
            "write-piece begin takes an empty body");
}

TEST_F(FsWrite, HeadersThatAreNotWhatTheyShouldBeAreNamed) {
  const auto target = dir.path() / "x.vault";
  access.scope.allow_file(target.string());
  const auto token = begun(target);
  const std::pair<Headers, std::string> cases[] = {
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
      {{{"write-piece", "end"}, {"write-size", "0"}}, "write-piece end needs the write-id header"},
      {{{"write-piece", "abort"}}, "write-piece abort needs the write-id header"},
      {{{"write-piece", "Begin"}}, "the write-piece header is not begin, end or abort: Begin"},
  };
  for (const auto& [headers, error] : cases) EXPECT_EQ(send(headers).error, error);
  // The write is still open after a malformed request.
  ASSERT_TRUE(piece(token, 0, "x").ok);
  ASSERT_TRUE(end(token, 1).ok);
  EXPECT_EQ(read_file(target), "x");
}

TEST_F(FsWrite, TheEndOfTheProcessRemovesTheFilesOfWritesStillOpen) {
  const auto target = dir.path() / "kept.vault";
  write_text(target, "the old vault");
  access.scope.allow_file(target.string());
  const auto token = begun(target);
  ASSERT_TRUE(piece(token, 0, "half").ok);
  ASSERT_EQ(dir.entries().size(), 2u);

  writes.temporaries.remove_all();  // what the plug-in's teardown does
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"kept.vault"});
  EXPECT_FALSE(end(token, 4).ok);
  EXPECT_EQ(write(target, "late").error,
            "failed to open file at path: " + target.string() + " with error: Operation canceled");
  EXPECT_EQ(read_file(target), "the old vault");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"kept.vault"});
}

}  // namespace
}  // namespace drevanto::plugins
