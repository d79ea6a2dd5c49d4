/*
 * Normalises paths, resolves links and keeps the pattern sets behind file-system checks.
 * PathPatterns holds three sets by reach, storing each path as given and, when resolution
 * succeeds, with its links resolved; matches walks a path's ancestors against them. GrantedPaths
 * fills allow and deny patterns from scope entries, expanding base-directory variables. FsScope
 * keeps runtime allowed and forbidden patterns behind shared mutexes, with a map of picked links.
 * check admits a path only when no forbid or deny pattern matches and some allow pattern does.
 */
#include "shell/acl/fs_scope.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "shell/text.hpp"

namespace drevanto::acl {

namespace {

// "/a/b/c" -> "/a/b"; "/a" -> "/"; "/" has none.
std::optional<std::string_view> parent_of(std::string_view path) {
  // Callers pass normalised absolute paths, so there is always a '/' and never a trailing one.
  if (path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// The real path of an existing path, every link resolved.
std::optional<std::string> real_path(const std::string& path, int& error) {
  // realpath with a null buffer allocates the result, released by std::free; it fails for a path
  // that does not exist and leaves the reason in errno.
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), std::free);
  if (!real) {
    error = errno;
    return std::nullopt;
  }
  return std::string(real.get());
}

// A granted path with its links resolved: a folder reached through its entries
// wholly, a path named alone through its folder only (a picked link stays that link).
std::optional<std::string> resolved_form(const std::string& normalised, PathReach reach) {
  int error = 0;
  // Itself keeps the last component unresolved; the other reaches resolve the whole directory. The
  // errno is dropped, since a failure only means no resolved form is stored.
  return reach == PathReach::Itself ? resolve_parent(normalised, error) : real_path(normalised, error);
}

}  // namespace

std::optional<std::string> resolve_parent(std::string_view normalised_path, int& error) {
  const auto parent = parent_of(normalised_path);
  // Only the root has no parent; it comes back as "/" with no system call and error untouched.
  if (!parent) return std::string("/");
  auto real_parent = real_path(std::string(*parent), error);
  if (!real_parent) return std::nullopt;
  const auto name = normalised_path.substr(normalised_path.rfind('/') + 1);
  // Avoids "//name" under the root: a parent resolving to "/" and name "f" give "/f", one
  // resolving to "/real" gives "/real/f".
  if (*real_parent != "/") real_parent->push_back('/');
  return real_parent->append(name);
}

std::optional<std::string> normalize_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The <= bound runs a last pass for the text after the final '/'; empty, "." and ".." parts
  // never reach the output, so "/a/../../b/" gives "/b".
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) return "/";
  std::string normalised;
  for (const auto part : parts) normalised.append("/").append(part);
  return normalised;
}

bool PathPatterns::add(std::string_view path, PathReach reach) {
  auto normalised = normalize_path(path);
  if (!normalised) return false;
  auto& set = reach == PathReach::Itself ? itself_ : reach == PathReach::Entries ? entries_ : everything_;
  // A path that does not exist is stored only as given. Both forms go into the set that reach
  // chose, so when they are equal the second insert adds nothing.
  if (auto resolved = resolved_form(*normalised, reach)) set.insert(std::move(*resolved));
  set.insert(std::move(*normalised));
  return true;
}

bool PathPatterns::matches(std::string_view normalised_path, Admission admission) const {
  // An exact Itself entry admits under either admission; otherwise Entries needs the parent
  // listed, Everything any ancestor up to "/": "/a/b/c" with "/a" in everything_ matches at "/a".
  if (itself_.contains(normalised_path)) return true;
  if (admission == Admission::Itself) return false;
  auto ancestor = parent_of(normalised_path);
  if (ancestor && entries_.contains(*ancestor)) return true;
  for (; ancestor; ancestor = parent_of(*ancestor)) {
    if (everything_.contains(*ancestor)) return true;
  }
  return false;
}

std::optional<FsPathEntry> FsPathEntry::decode(const nlohmann::json& value) {
  // Extra keys or a non-string "path" reject the entry.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto it = value.find("path");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return FsPathEntry{it->get<std::string>()};
}

bool GrantedPaths::add(const DecodedScope<FsPathEntry>& scope, const BaseDirectories& directories) {
  const auto add_entries = [&](const std::vector<FsPathEntry>& entries, PathPatterns& to) {
    for (const auto& entry : entries) {
      std::string_view text = entry.path;
      auto reach = PathReach::Itself;
      if (text.ends_with("/**")) {
        reach = PathReach::Everything;
        text.remove_suffix(3);
      } else if (text.ends_with("/*")) {
        reach = PathReach::Entries;
        text.remove_suffix(2);
      }
      if (text.find_first_of("*?[") != std::string_view::npos) return false;
      std::string path(text);
      if (text.starts_with('$')) {
        const auto slash = text.find('/');
        // An empty function refuses every variable. The variable runs to the first '/', so
        // "$HOME/x" looks up "$HOME" and appends "/x".
        const auto base = directories ? directories(text.substr(0, slash)) : std::nullopt;
        if (!base) return false;
        path = *base + std::string(slash == std::string_view::npos ? "" : text.substr(slash));
      }
      // add refuses a path that does not normalise, such as a relative one.
      if (!to.add(path, reach)) return false;
    }
    return true;
  };
  // && leaves the deny list unread once the allow list fails.
  return add_entries(scope.allow, allow) && add_entries(scope.deny, deny);
}

void FsScope::LockedPatterns::add_file(std::string_view path) {
  const std::unique_lock guard(lock_);
  patterns_.add(path, PathReach::Itself);
}

void FsScope::LockedPatterns::add_directory(std::string_view path, bool recursive) {
  const std::unique_lock guard(lock_);
  // The directory also goes into Itself, so its own path is admitted along with what lies below
  // it.
  patterns_.add(path, PathReach::Itself);
  patterns_.add(path, recursive ? PathReach::Everything : PathReach::Entries);
}

bool FsScope::LockedPatterns::matches(std::string_view normalised, Admission admission) const {
  const std::shared_lock guard(lock_);
  return patterns_.matches(normalised, admission);
}

void FsScope::allow_file(std::string_view path) {
  allowed_.add_file(path);
  // A link picked now may be written through later only while it leads to the same file.
  const auto normalised = normalize_path(path);
  int error = 0;
  const auto reached = normalised ? resolve_parent(*normalised, error) : std::nullopt;
  if (!reached) return;
  struct stat link {};
  // lstat reads the last component without following it, so a link is seen as a link.
  const bool is_link = ::lstat(reached->c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  const auto target = is_link ? real_path(*reached, error) : std::nullopt;
  const std::unique_lock guard(links_lock_);
  // Allowing the path again after the link became a plain file erases the old record, so no stale
  // target is kept.
  if (target) {
    picked_links_.insert_or_assign(*reached, *target);
  } else {
    picked_links_.erase(*reached);
  }
}

std::optional<std::string> FsScope::picked_link_target(std::string_view reached) const {
  const std::shared_lock guard(links_lock_);
  const auto found = picked_links_.find(reached);
  if (found == picked_links_.end()) return std::nullopt;
  return found->second;
}

void FsScope::allow_directory(std::string_view path, bool recursive) { allowed_.add_directory(path, recursive); }

void FsScope::forbid_file(std::string_view path) { forbidden_.add_file(path); }

void FsScope::forbid_directory(std::string_view path, bool recursive) { forbidden_.add_directory(path, recursive); }

bool FsScope::is_allowed(std::string_view path) const {
  const auto normalised = normalize_path(path);
  // Consults only the runtime sets; a forbidden match wins before the allowed set is read.
  return normalised && !forbidden_.matches(*normalised, Admission::Any) &&
         allowed_.matches(*normalised, Admission::Any);
}

PathCheck FsScope::check(std::string_view path, const GrantedPaths& granted, Admission admission) const {
  PathCheck check;
  const auto normalised = normalize_path(path);
  // Forbid and deny use Admission::Any, so a forbidden directory overrides even a file picked
  // inside it; admission only narrows the allow side.
  if (normalised && !forbidden_.matches(*normalised, Admission::Any) && !granted.deny.matches(*normalised) &&
      (allowed_.matches(*normalised, admission) || granted.allow.matches(*normalised, admission))) {
    check.path = *normalised;
  } else {
    // The error quotes the path as requested and made printable, not its normalised form.
    check.error = forbidden_path(path);
  }
  return check;
}

std::string forbidden_path(std::string_view path) { return "forbidden path: " + shell::printable(path); }

}  // namespace drevanto::acl
