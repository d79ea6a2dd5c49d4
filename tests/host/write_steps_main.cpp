// Writes one file whole and one in pieces through write_file, for a test that
// records the system calls of a write; with --staged, writes in pieces over
// FOLDER/locked/staged.vault (a folder that takes no new files) staging in
// FOLDER/staging, as a user without the superuser's override.
//   write_steps [--staged] FOLDER
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "plugin_test_support.hpp"
#include "plugins/fs.hpp"

using namespace drevanto::plugins;

int main(int argc, char** argv) {
  const bool staged = argc == 3 && std::strcmp(argv[1], "--staged") == 0;
  if (argc != 2 && !staged) {
    std::fprintf(stderr, "usage: write_steps [--staged] FOLDER\n");
    return 2;
  }
  const std::string folder = argv[argc - 1];
  if (staged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
    std::perror("write_steps");
    return 2;
  }
  FsAccess access;
  FileWrites writes;
  auto commands = fs_commands(access, writes);
  const auto send = [&](std::map<std::string, std::string, std::less<>> headers, std::string body = "") {
    auto request = testing::raw_request("plugin:fs|write_file", std::move(body), std::move(headers));
    auto reply = commands.at("write_file")(request);
    if (!reply.ok) {
      std::fprintf(stderr, "write_steps: %s\n", reply.error.c_str());
      std::exit(1);
    }
    return reply.value;
  };
  const auto write_in_pieces = [&](const std::string& path) {
    access.scope.allow_file(path);
    const auto token = send({{"path", testing::encode_path(path)}, {"write-piece", "begin"}}).get<std::string>();
    send({{"write-id", token}, {"write-offset", "50000"}}, testing::pattern_bytes(50000));
    send({{"write-id", token}, {"write-offset", "0"}}, testing::pattern_bytes(50000));
    send({{"write-id", token}, {"write-piece", "end"}, {"write-size", "100000"}});
  };
  if (staged) {
    writes.temporaries.set_staging_folder(folder + "/staging");
    write_in_pieces(folder + "/locked/staged.vault");
    return 0;
  }
  const std::string whole = folder + "/whole.vault";
  access.scope.allow_file(whole);
  send({{"path", testing::encode_path(whole)}}, testing::pattern_bytes(100000));
  write_in_pieces(folder + "/pieces.vault");
  return 0;
}
