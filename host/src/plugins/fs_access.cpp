#include "plugins/fs_access.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <glib.h>

#include "plugins/file_writer.hpp"

namespace drevanto::plugins {

shell::Result<std::string> FsAccess::check(const std::string& path) const {
  using Checked = shell::Result<std::string>;
  if (!granted_readable) return Checked::failure(acl::forbidden_path(path));
  const auto requested = scope.check(path, granted);
  if (requested.error) return Checked::failure(*requested.error);

  int error = 0;
  const auto reached = acl::resolve_parent(requested.path, error);
  if (!reached) return Checked::failure(open_error(path, g_strerror(error)));
  struct stat link {};
  if (::lstat(reached->c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
    if (scope.check(*reached, granted).error) return Checked::failure(acl::forbidden_path(path));
    return *reached;
  }
  // A link that leads nowhere is replaced by the new file, in its own folder.
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(reached->c_str(), nullptr), std::free);
  if (!real) {
    if (scope.check(*reached, granted).error) return Checked::failure(acl::forbidden_path(path));
    return *reached;
  }
  // A link put in place of a picked file later, or turned elsewhere, must lead into the scope.
  const bool picked_as_is = !scope.check(*reached, granted, acl::Admission::Itself).error &&
                            scope.picked_link_target(*reached) == std::string(real.get());
  if (!picked_as_is && scope.check(real.get(), granted).error) return Checked::failure(acl::forbidden_path(path));
  return std::string(real.get());
}

}  // namespace drevanto::plugins
