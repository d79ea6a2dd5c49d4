// The file-system plug-in's path scopes: the runtime scope that grows as the user picks
// or drops paths, and the decision for one requested path. Paths are compared in
// normalised absolute form, so "..", "." and repeated "/" cannot leave what was granted.
// A granted path is also kept with its symbolic links resolved, so the path a write
// really reaches (its folder resolved) can be checked against what was granted.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "shell/acl/grants.hpp"

namespace drevanto::acl {

// "/a//b/./c/../d" -> "/a/b/d"; ".." at the root stays at the root. Nothing for a
// relative or empty path, or one holding a NUL byte (the system call would stop there).
std::optional<std::string> normalize_path(std::string_view path);

// How much of the tree at a path a pattern reaches.
enum class PathReach {
  Itself,      // the path alone
  Entries,     // the entries directly in the directory, not the directory
  Everything,  // every entry below the directory at any depth, not the directory
};

// Which patterns can admit a path.
enum class Admission {
  Any,
  Itself,  // only a pattern that names the path alone: a picked or dropped file
};

// A set of path patterns over normalised paths, each added as given and, when that
// differs, with the links of what exists of it resolved. FsScope adds the locks.
class PathPatterns {
 public:
  // False, adding nothing, when the path does not normalise.
  bool add(std::string_view path, PathReach reach);
  bool matches(std::string_view normalised_path, Admission admission = Admission::Any) const;
  bool empty() const { return itself_.empty() && entries_.empty() && everything_.empty(); }

 private:
  std::set<std::string, std::less<>> itself_;
  std::set<std::string, std::less<>> entries_;
  std::set<std::string, std::less<>> everything_;
};

// A file-system scope entry: {"path": text}, the text a directory, optionally starting
// with a base-directory variable such as "$HOME", alone or followed by "/*" or "/**".
struct FsPathEntry {
  std::string path;
  static std::optional<FsPathEntry> decode(const nlohmann::json& value);
};

// Gives the directory of a base-directory variable ("$HOME"), or nothing.
using BaseDirectories = std::function<std::optional<std::string>(std::string_view variable)>;

// The paths that granted scopes (a group's global scope, a grant's command scope) add.
struct GrantedPaths {
  PathPatterns allow;
  PathPatterns deny;
  // False when an entry has another form or names an unknown variable; a caller then
  // refuses every path rather than guess what the entry meant.
  bool add(const DecodedScope<FsPathEntry>& scope, const BaseDirectories& directories);
};

struct PathCheck {
  std::string path;                  // the normalised path: use it for the file operation
  std::optional<std::string> error;  // "forbidden path: " + the path as requested
};

// The runtime scope: allowed and forbidden patterns, each behind its own lock. Starts
// empty, only grows, and is never stored.
class FsScope {
 public:
  FsScope() = default;
  FsScope(const FsScope&) = delete;
  FsScope& operator=(const FsScope&) = delete;

  void allow_file(std::string_view path);
  // The directory and its entries, or everything below it when recursive.
  void allow_directory(std::string_view path, bool recursive);
  void forbid_file(std::string_view path);
  void forbid_directory(std::string_view path, bool recursive);

  // Allowed by this scope and not forbidden by it.
  bool is_allowed(std::string_view path) const;

  // Where a file allowed while it was a symbolic link led then, every link
  // resolved, keyed by the path a write reaches (its folder resolved); nothing
  // when no file allowed at that path was a link.
  std::optional<std::string> picked_link_target(std::string_view reached) const;

  // Refused when either scope forbids the path, admitted when either allows it, else
  // refused with "forbidden path: " + path.
  PathCheck check(std::string_view path, const GrantedPaths& granted = {}, Admission admission = Admission::Any) const;

 private:
  // One pattern set behind its own lock, so a check never sees a half-made addition.
  class LockedPatterns {
   public:
    void add_file(std::string_view path);
    void add_directory(std::string_view path, bool recursive);
    bool matches(std::string_view normalised, Admission admission) const;

   private:
    mutable std::shared_mutex lock_;
    PathPatterns patterns_;
  };

  LockedPatterns allowed_;
  LockedPatterns forbidden_;
  mutable std::shared_mutex links_lock_;
  std::map<std::string, std::string, std::less<>> picked_links_;
};

std::string forbidden_path(std::string_view path);

// The path with its folder's symbolic links resolved and its last component kept as it
// is, so a link there stays a link: where a write to the path really lands. Nothing
// when the folder cannot be resolved; `error` is then the system's errno.
std::optional<std::string> resolve_parent(std::string_view normalised_path, int& error);

}  // namespace drevanto::acl
