// The run's file scope: what the dialogs and native drops add to it, what the
// grants add, and the one check of a path a write names.
#pragma once

#include <string>

#include "shell/acl/fs_scope.hpp"
#include "shell/result.hpp"

namespace drevanto::plugins {

// The runtime scope of this run and the paths the grants add to it. The
// dialogs and native drops grow the scope; the fs commands check it.
struct FsAccess {
  acl::FsScope scope;
  acl::GrantedPaths granted;
  bool granted_readable = true;  // false when a granted entry could not be read: refuse all
  // The folders a request may name as its base; the plug-in's setup sets the desktop's.
  acl::BaseDirectories base_directories;

  // The path a write to `path` really reaches, or the refusal text. The folder's
  // links are resolved before the scope is asked, so a link inside a granted folder
  // cannot lead out of it; a link the user picked is written through while it
  // leads where it led when it was picked.
  shell::Result<std::string> check(const std::string& path) const;
};

}  // namespace drevanto::plugins
