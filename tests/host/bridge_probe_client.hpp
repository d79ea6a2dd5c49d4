// Runs bridge_probe, the application with scripted dialogs, as a child
// process with its own data folders and reads back its one JSON line.
#pragma once

#include <fstream>
#include <sstream>

#include "integration_support.hpp"

namespace drevanto::test {

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The probe's report, or null when it printed none. `extra_env` entries
// ("NAME=value") are added to the child's environment.
inline nlohmann::json run_bridge_probe(const TempHome& home, std::vector<std::string> options,
                                       const std::string& script, std::vector<std::string> extra_env = {}) {
  std::vector<std::string> argv{BRIDGE_PROBE_EXE};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(script);
  auto env = child_environment(home);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  const auto finished = run_to_end(argv, env);
  EXPECT_EQ(finished.status, 0) << finished.err;
  std::istringstream lines(finished.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("{")) return nlohmann::json::parse(line, nullptr, false);
  }
  ADD_FAILURE() << "no report from the probe; stderr:\n" << finished.err;
  return nullptr;
}

}  // namespace drevanto::test
