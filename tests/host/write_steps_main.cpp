// Writes one file whole and one in pieces through write_file, for a test that
// records the system calls of a write.
//   write_steps FOLDER
#include <cstdio>

#include "plugin_test_support.hpp"
#include "plugins/fs.hpp"

using namespace drevanto::plugins;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_steps FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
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
  const std::string whole = folder + "/whole.vault";
  const std::string pieces = folder + "/pieces.vault";
  access.scope.allow_file(whole);
  access.scope.allow_file(pieces);
  send({{"path", testing::encode_path(whole)}}, testing::pattern_bytes(100000));
  const auto token = send({{"path", testing::encode_path(pieces)}, {"write-piece", "begin"}}).get<std::string>();
  send({{"write-id", token}, {"write-offset", "50000"}}, testing::pattern_bytes(50000));
  send({{"write-id", token}, {"write-offset", "0"}}, testing::pattern_bytes(50000));
  send({{"write-id", token}, {"write-piece", "end"}, {"write-size", "100000"}});
  return 0;
}
