// The vault plug-in: the host road of a large file. The page keeps every
// decision (the checks, the record's fields, the key's derivation, the texts);
// the host reads the picked file once, enciphers or deciphers it and moves the
// bytes.
#pragma once

#include <functional>
#include <memory>

#include "plugins/file_writer.hpp"
#include "plugins/fs_access.hpp"
#include "plugins/vault_jobs.hpp"
#include "shell/plugin.hpp"

namespace drevanto::plugins {

// What the commands hold: the jobs and the temporary files of their saves.
struct VaultRoad {
  VaultJobs jobs;
  TemporaryFiles temporaries;
};

// Commands, each answering once:
//   picked   {file: {name, size, lastModified}} -> whether the window's chooser
//            picked that File (so the host can read it)
//   create   the raw key as the body (16, 24 or 32 bytes), and the header
//            create-args: percent-encoded JSON {file, iv (Base64), before,
//            after} -> {job}: the create of the .vault runs
//   read     {file} -> {job}: the read of a picked .vault runs, once through
//   head     {job} -> {text (Base64 of the bytes), marker, slices: [{length}]}:
//            a finished read's text to parse, with the marker in its stand-ins
//   decrypt  the raw key as the body, and the header decrypt-args:
//            percent-encoded JSON {job (a read), slice, iv (Base64)} -> {job}:
//            the decryption of the slice runs
//   progress {job, after} -> {sealed, size, written, done} once more than
//            `after` bytes are done (a decrypt counts Base64 characters) or
//            the job ended; a decrypt's last answer adds opened (whether the
//            tag verified); a failed job rejects with its error. While a
//            save of the job's file runs, it waits for more than `after`
//            bytes in place instead, and adds them as saved
//   save     {job, path} -> null: the finished .vault, or a verified
//            decrypt's plaintext, goes to a path a save dialog of this run
//            granted, in place of the old file
//   preview  {job, length} -> {bytes (Base64)}: the first bytes, at most 64
//            KiB, of a verified decrypt's plaintext
//   text     {job, slice?, from, length} -> {text}: the Base64 characters
//            [from, from + length) of a finished create's ciphertext, or of a
//            finished read's slice, at most 16 MiB of them, for the page to
//            keep
//   cancel   {job} -> null: the job ends and its staged file goes (a read's
//            decrypts too)
// Jobs belong to the calling window; its page going away ends them.
shell::PluginBuilder vault_plugin(std::shared_ptr<FsAccess> access, std::shared_ptr<VaultRoad> road = nullptr);

}  // namespace drevanto::plugins
