// Writes a file in pieces through write_file over a target whose folder takes no new
// files, and ends its own process with SIGKILL at a step of the staged copy, as a
// crash would there: what it leaves is what a test starts the application on.
//   cut_write STAGING TARGET SIZE STEP
// STEP is the number of a CopyStep (0 for the start of the copy).
#include <csignal>
#include <cstdio>
#include <string>

#include "plugin_test_support.hpp"
#include "plugins/fs.hpp"

using namespace drevanto::plugins;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: cut_write STAGING TARGET SIZE STEP\n");
    return 2;
  }
  const std::string target = argv[2];
  const std::size_t size = std::stoul(argv[3]);
  const auto stop = static_cast<CopyStep>(std::stoi(argv[4]));
  FsAccess access;
  FileWrites writes;
  writes.temporaries.set_staging_folder(argv[1]);
  writes.temporaries.journal().set_copy_step_hook([stop](CopyStep step) {
    if (step == stop) std::raise(SIGKILL);
  });
  access.scope.allow_file(target);
  auto commands = fs_commands(access, writes);
  const auto send = [&](std::map<std::string, std::string, std::less<>> headers, std::string body = "") {
    auto request = testing::raw_request("plugin:fs|write_file", std::move(body), std::move(headers));
    auto reply = commands.at("write_file")(request);
    if (!reply.ok) {
      std::fprintf(stderr, "cut_write: %s\n", reply.error.c_str());
      std::exit(1);
    }
    return reply.value;
  };
  const auto token = send({{"path", testing::encode_path(target)}, {"write-piece", "begin"}}).get<std::string>();
  send({{"write-id", token}, {"write-offset", "0"}}, testing::pattern_bytes(size));
  send({{"write-id", token}, {"write-piece", "end"}, {"write-size", std::to_string(size)}});
  std::fprintf(stderr, "cut_write: the write ended before its step\n");
  return 1;
}
