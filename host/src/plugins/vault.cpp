/*
 * Builds the "vault" plug-in, whose commands turn page requests into work on the VaultJobs and
 * TemporaryFiles held in one shared VaultRoad. Each command reads its arguments from the JSON
 * body, or, for create, decrypt and feed, from a percent-encoded "<command>-args" header while the
 * raw body carries the key or the Base64 characters. Commands that read a body, touch the disk or
 * encode large buffers are moved onto the App's workers, and each path calls its responder exactly
 * once. The App pointer is filled in by setup, which also points both stores at one staging
 * folder, and teardown stops every job and removes the temporaries.
 */
#include "plugins/vault.hpp"

#include <glib.h>

#include <limits>

#include "plugins/args.hpp"
#include "plugins/blocking.hpp"
#include "shell/app.hpp"
#include "shell/json_input.hpp"

namespace drevanto::plugins {

namespace {

using nlohmann::json;
using shell::InvokeRequest;
using shell::InvokeResponder;
using shell::rejected;
using shell::resolved;
using shell::Result;

// Far above the few hundred bytes of JSON the page's record makes around its ciphertext.
constexpr std::size_t kMaxTextBytes = 64 * 1024;
// File names above 4096 bytes are refused before any lookup among the window's picks.
constexpr std::size_t kMaxNameBytes = 4096;
constexpr std::size_t kMaxIvBytes = 256;
// key_body reads one byte past this (33 bytes), so a longer body is detected without draining it;
// only this upper bound is checked in this file.
constexpr std::size_t kLongestKey = 32;

// Shared by create and read, both of which refuse a file the calling window's chooser did not
// pick.
constexpr std::string_view kNotPicked = "The file was not picked in this window: pick it again.";

// A File as the page names it: {name, size, lastModified}.
Result<shell::FileIdentity> file_identity(const json& value) {
  using Identity = Result<shell::FileIdentity>;
  // The page's File is matched only on name, size and lastModified, so all three must be present
  // and well typed.
  if (!value.is_object()) return Identity::failure(type_mismatch(value, "a file's name, size and lastModified"));
  const auto name = value.find("name");
  const auto size = value.find("size");
  const auto modified = value.find("lastModified");
  if (name == value.end() || !name->is_string() || name->get_ref<const std::string&>().size() > kMaxNameBytes) {
    return Identity::failure("the file's name is not a text of at most 4096 bytes");
  }
  if (size == value.end() || !size->is_number_unsigned()) {
    return Identity::failure("the file's size is not a whole number of bytes");
  }
  // nlohmann keeps non-negative integers as unsigned, so an unsigned value above INT64_MAX
  // (9223372036854775808, say) is refused here before get<std::int64_t>; negative values are
  // signed integers and pass.
  if (modified == value.end() || !modified->is_number_integer() ||
      (modified->is_number_unsigned() &&
       modified->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    return Identity::failure("the file's lastModified is not a whole number of milliseconds");
  }
  return shell::FileIdentity{name->get<std::string>(), size->get<std::uint64_t>(), modified->get<std::int64_t>()};
}

// A missing or unreadable field keeps value_arg's own error; a malformed File is wrapped by
// invalid_args with the command and the field name "file".
Result<shell::FileIdentity> file_arg(const InvokeRequest& request) {
  auto value = value_arg(request, "file");
  if (!value.ok()) return Result<shell::FileIdentity>::failure(value.error());
  auto identity = file_identity(*value.value());
  if (!identity.ok())
    return Result<shell::FileIdentity>::failure(invalid_args(command_name(request), "file", identity.error()));
  return identity;
}

Result<std::uint64_t> count_arg(const InvokeRequest& request, std::string_view key) {
  auto value = value_arg(request, key);
  if (!value.ok()) return Result<std::uint64_t>::failure(value.error());
  // Only unsigned JSON integers count: -1 and 2.5 are both refused with a type mismatch.
  if (!value.value()->is_number_unsigned()) {
    return Result<std::uint64_t>::failure(
        invalid_args(command_name(request), key, type_mismatch(*value.value(), "a whole number of bytes")));
  }
  return value.value()->get<std::uint64_t>();
}

// An optional whole number: absent or null give nothing.
Result<std::optional<std::uint64_t>> optional_count_arg(const InvokeRequest& request, std::string_view key) {
  using Count = Result<std::optional<std::uint64_t>>;
  const json* args = request.json_body();
  // Only when the body is an object does absence or null give nothing; any other body falls
  // through to count_arg, which reports the error.
  if (args && args->is_object() && (!args->contains(key) || args->at(key).is_null())) {
    return std::optional<std::uint64_t>();
  }
  auto count = count_arg(request, key);
  if (!count.ok()) return Count::failure(count.error());
  return std::optional<std::uint64_t>(count.value());
}

// Strict Base64 (with padding, no white space), as the page's arrayBufferToBase64 writes it.
Result<std::vector<std::uint8_t>> base64_bytes(const std::string& text, std::string_view what) {
  using Bytes = Result<std::vector<std::uint8_t>>;
  const auto refuse = [&] { return Bytes::failure(std::string(what) + " is not Base64 text"); };
  // An empty text or a length that is not a multiple of 4 is refused, so "QQ=" (3 characters)
  // fails while "QQ==" passes.
  if (text.empty() || text.size() % 4 != 0) return refuse();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // '=' is accepted only in the last two places, and in the second-to-last only if the last is
    // '=' too: in "QQ=A", index 2 fails because the text ends in 'A'.
    const bool padding = c == '=' && i >= text.size() - 2 && (i == text.size() - 1 || text.back() == '=');
    if (!g_ascii_isalnum(c) && c != '+' && c != '/' && !padding) return refuse();
  }
  gsize length = 0;
  // The text is fully checked above, so decoding runs only on strict Base64; g_autofree releases
  // GLib's buffer after it is copied into the vector.
  g_autofree guchar* decoded = g_base64_decode(text.c_str(), &length);
  return std::vector<std::uint8_t>(decoded, decoded + length);
}

// The key, the body's bytes exactly; wiped with the order however it ends.
Result<crypto::SecretBytes> key_body(shell::ByteSource* body, std::string_view command) {
  using Key = Result<crypto::SecretBytes>;
  if (!body) return Key::failure(std::string(command) + " takes the key's bytes as the raw request body");
  // One byte larger than the longest key: filling all 33 means the body was too long.
  crypto::SecretBytes key(kLongestKey + 1);
  std::size_t length = 0;
  while (length < key.size()) {
    std::string error;
    const auto count = body->read({key.data() + length, key.size() - length}, error);
    if (!count) return Key::failure(error);
    // A zero count is the end of the body; a shorter body simply gives a shorter key.
    if (*count == 0) break;
    length += *count;
  }
  if (length > kLongestKey) return Key::failure("an AES-GCM key is 16, 24 or 32 bytes, not more");
  // Copies only the bytes read, so the result's size is the key's length, not the buffer's 33.
  crypto::SecretBytes exact(std::span<const std::uint8_t>(key.data(), length));
  return exact;
}

// The COMMAND-args header: a JSON object, percent-encoded.
Result<json> header_args(const InvokeRequest& request, const std::string& command) {
  using Args = Result<json>;
  // For "create" the header is "create-args", matching the names in the commands' documentation.
  const std::string name = command + "-args";
  const std::string* encoded = request.header(name);
  if (!encoded) return Args::failure(command + " needs its arguments in the " + name + " header");
  // The unescaped text is checked for UTF-8 before JSON parsing; a failed unescape gives null and
  // is refused the same way.
  g_autofree gchar* decoded = g_uri_unescape_string(encoded->c_str(), nullptr);
  if (!decoded || !g_utf8_validate(decoded, -1, nullptr)) {
    return Args::failure("the " + name + " header is not percent-encoded UTF-8 text");
  }
  // The parse is depth-bounded, and a too-deep header gets its own message rather than "not a JSON
  // object".
  auto parsed = shell::parse_bounded_json(decoded);
  if (parsed.too_deep) return Args::failure(shell::too_deep_text("the " + name + " header"));
  if (!parsed.value || !parsed.value->is_object()) return Args::failure("the " + name + " header is not a JSON object");
  return std::move(*parsed.value);
}

// An IV field: strict Base64 of at most 256 bytes.
Result<std::vector<std::uint8_t>> iv_field(const json& fields, std::string_view command) {
  using Iv = Result<std::vector<std::uint8_t>>;
  const auto text = fields.find("iv");
  if (text == fields.end() || !text->is_string()) {
    return Iv::failure("the " + std::string(command) + "-args field iv is not a text");
  }
  // A missing or non-string iv is refused above; Base64 errors come back as "the IV is not Base64
  // text".
  auto iv = base64_bytes(text->get<std::string>(), "the IV");
  if (!iv.ok()) return iv;
  if (iv.value().size() > kMaxIvBytes) return Iv::failure("the IV is longer than 256 bytes");
  return iv;
}

// Used only for create's before and after, hence the fixed "create-args" in its message.
Result<std::string> text_field(const json& args, std::string_view field) {
  const auto found = args.find(field);
  if (found == args.end() || !found->is_string() || found->get_ref<const std::string&>().size() > kMaxTextBytes) {
    return Result<std::string>::failure("the create-args field " + std::string(field) +
                                        " is not a text of at most 65536 bytes");
  }
  return found->get<std::string>();
}

// Reads a create request whole, then starts it. Runs on a worker: it reads the body.
Result<std::string> create(const shell::App& app, VaultJobs& jobs, InvokeRequest& request) {
  using Started = Result<std::string>;
  // The body is read before the header is parsed, so the key is taken even when the arguments then
  // fail.
  auto key = key_body(request.raw_body(), "create");
  if (!key.ok()) return Started::failure(key.error());
  auto args = header_args(request, "create");
  if (!args.ok()) return Started::failure(args.error());
  const json& fields = args.value();
  const auto file = fields.find("file");
  // A missing file field becomes a JSON null, which file_identity refuses as not an object,
  // prefixed with the field's name.
  auto identity = file_identity(file == fields.end() ? json() : *file);
  if (!identity.ok()) return Started::failure("the create-args field file: " + identity.error());
  auto iv = iv_field(fields, "create");
  if (!iv.ok()) return Started::failure(iv.error());
  auto before = text_field(fields, "before");
  if (!before.ok()) return Started::failure(before.error());
  auto after = text_field(fields, "after");
  if (!after.ok()) return Started::failure(after.error());

  // Only a File picked in the calling window is found; the same File picked in another window is
  // refused.
  auto pick = app.picks().find(request.caller.window, identity.value());
  if (!pick) return Started::failure(std::string(kNotPicked));
  // The pick and the seal request (key, IV, before, after) are moved in, so nothing of them stays
  // in this frame.
  CreateOrder order{
      std::move(pick),
      {std::move(key.value()), std::move(iv.value()), std::move(before.value()), std::move(after.value())}};
  return jobs.start_create(request.caller.window, std::move(order));
}

// Reads a decrypt request whole, then starts it. Runs on a worker: it reads the body.
Result<std::string> decrypt(VaultJobs& jobs, InvokeRequest& request) {
  using Started = Result<std::string>;
  auto key = key_body(request.raw_body(), "decrypt");
  if (!key.ok()) return Started::failure(key.error());
  auto args = header_args(request, "decrypt");
  if (!args.ok()) return Started::failure(args.error());
  const json& fields = args.value();
  auto iv = iv_field(fields, "decrypt");
  if (!iv.ok()) return Started::failure(iv.error());
  // Without a read: the page feeds the text (a vault it keeps).
  if (!fields.contains("job")) {
    // With no job field the decrypt has no read behind it: the page later sends the text through
    // feed.
    return jobs.start_fed_decrypt(request.caller.window,
                                  FedDecryptOrder{std::move(key.value()), std::move(iv.value())});
  }
  const auto job = fields.find("job");
  // find cannot miss here, since contains("job") held above.
  if (!job->is_string()) return Started::failure("the decrypt-args field job is not a text");
  const auto slice = fields.find("slice");
  if (slice == fields.end() || !slice->is_number_unsigned()) {
    return Started::failure("the decrypt-args field slice is not a whole number");
  }
  // The slice index is passed through; start_decrypt refuses one the read does not have.
  return jobs.start_decrypt(request.caller.window, DecryptOrder{job->get<std::string>(), slice->get<std::uint64_t>(),
                                                                std::move(key.value()), std::move(iv.value())});
}

// The next characters of a fed decrypt, as the raw body. Runs on a worker: it reads the body.
Result<void> feed(VaultJobs& jobs, InvokeRequest& request) {
  using Fed = Result<void>;
  shell::ByteSource* body = request.raw_body();
  // The body is checked first, but its characters are only read inside jobs.feed, in order, after
  // the header is valid.
  if (!body) return Fed::failure("feed takes the Base64 characters as the raw request body");
  auto args = header_args(request, "feed");
  if (!args.ok()) return Fed::failure(args.error());
  const json& fields = args.value();
  const auto job = fields.find("job");
  if (job == fields.end() || !job->is_string()) return Fed::failure("the feed-args field job is not a text");
  const auto from = fields.find("from");
  if (from == fields.end() || !from->is_number_unsigned()) {
    return Fed::failure("the feed-args field from is not a whole number");
  }
  const auto last = fields.find("last");
  if (last == fields.end() || !last->is_boolean()) return Fed::failure("the feed-args field last is not true or false");
  // from must equal the characters the job has already taken, and last tells it to finish and
  // check the tag after this piece.
  return jobs.feed(request.caller.window, job->get<std::string>(), from->get<std::uint64_t>(), last->get<bool>(),
                   *body);
}

shell::InvokeReply save(const FsAccess& access, VaultRoad& road, InvokeRequest& request) {
  auto token = string_arg(request, "job");
  if (!token.ok()) return rejected(token.error());
  auto path = string_arg(request, "path");
  if (!path.ok()) return rejected(path.error());
  // The job must belong to the calling window and be a finished create or verified decrypt before
  // the path is even checked.
  auto staged = road.jobs.staged(request.caller.window, token.value());
  if (!staged.ok()) return rejected(staged.error());
  // The path must pass the file-system access check, which per the command's documentation means a
  // save dialog of this run granted it.
  auto target = access.check(path.value());
  if (!target.ok()) return rejected(target.error());
  // The job's use mutex is held through the whole placing, so two saves of one job run one after
  // the other.
  const std::lock_guard guard(*staged.value().lock);
  // meter_save marks the job as saving, so progress requests wait on saved bytes; its end answers
  // them once the meter goes at the end of this function.
  const auto meter = road.jobs.meter_save(staged.value());
  auto placed = FileWriter::place(target.value(), path.value(), road.temporaries, staged.value().fd,
                                  staged.value().size, meter.copied);
  return placed.ok() ? resolved() : rejected(placed.error());
}

void answer(InvokeResponder& responder, shell::InvokeReply reply) {
  // Flattens an InvokeReply into the single resolved or rejected call a responder takes.
  if (reply.ok) return responder(shell::resolved(std::move(reply.value)));
  responder(shell::rejected(std::move(reply.error)));
}

}  // namespace

shell::PluginBuilder vault_plugin(std::shared_ptr<FsAccess> access, std::shared_ptr<VaultRoad> road) {
  // Without a road from the caller, the plug-in makes its own, kept alive by the captures of the
  // command lambdas.
  if (!road) road = std::make_shared<VaultRoad>();
  // Known from setup on; commands only run after setup.
  auto app = std::make_shared<shell::App*>(nullptr);
  shell::PluginBuilder builder("vault");
  // Answered on the calling thread: a lookup among the window's picks, resolving true or false.
  builder.command("picked", [app](InvokeRequest request, InvokeResponder responder) {
    auto identity = file_arg(request);
    if (!identity.ok()) return responder(shell::rejected(identity.error()));
    responder(shell::resolved((*app)->picks().find(request.caller.window, identity.value()) != nullptr));
  });
  builder.command("create", [app, road](InvokeRequest request, InvokeResponder responder) {
    (*app)->workers().spawn([app, road, request = std::move(request), responder = std::move(responder)]() mutable {
      auto started = create(**app, road->jobs, request);
      if (!started.ok()) return responder(shell::rejected(started.error()));
      responder(shell::resolved(json{{"job", started.value()}}));
    });
  });
  // Not spawned: jobs.progress either answers at once or keeps the responder as a waiter to answer
  // at a later chunk or at the job's end.
  builder.command("progress", [road](InvokeRequest request, InvokeResponder responder) {
    auto token = string_arg(request, "job");
    if (!token.ok()) return responder(shell::rejected(token.error()));
    auto after = count_arg(request, "after");
    if (!after.ok()) return responder(shell::rejected(after.error()));
    road->jobs.progress(request.caller.window, token.value(), after.value(), std::move(responder));
  });
  builder.command("save", [app, access, road](InvokeRequest request, InvokeResponder responder) {
    (*app)->workers().spawn([access, road, request = std::move(request), responder = std::move(responder)]() mutable {
      answer(responder, save(*access, *road, request));
    });
  });
  builder.command("read", [app, road](InvokeRequest request, InvokeResponder responder) {
    auto identity = file_arg(request);
    if (!identity.ok()) return responder(shell::rejected(identity.error()));
    // The pick is found on the calling thread, so a File not picked is refused before any worker
    // is used.
    auto pick = (*app)->picks().find(request.caller.window, identity.value());
    if (!pick) return responder(shell::rejected(std::string(kNotPicked)));
    // Checking the pick and staging touch the disk: not on the main thread.
    (*app)->workers().spawn(
        [road, window = request.caller.window, pick = std::move(pick), responder = std::move(responder)]() mutable {
          auto started = road->jobs.start_read(window, std::move(pick));
          if (!started.ok()) return responder(shell::rejected(started.error()));
          responder(shell::resolved(json{{"job", started.value()}}));
        });
  });
  builder.command("head", [app, road](InvokeRequest request, InvokeResponder responder) {
    // Up to 64 MiB to copy and encode: not on the main thread.
    (*app)->workers().spawn([road, request = std::move(request), responder = std::move(responder)]() mutable {
      auto token = string_arg(request, "job");
      if (!token.ok()) return responder(shell::rejected(token.error()));
      auto head = road->jobs.head(request.caller.window, token.value());
      if (!head.ok()) return responder(shell::rejected(head.error()));
      // The head text goes out as Base64, and each slice's length is paired with its ascii flag by
      // index.
      g_autofree gchar* text =
          g_base64_encode(reinterpret_cast<const guchar*>(head.value().text.data()), head.value().text.size());
      json slices = json::array();
      for (std::size_t i = 0; i < head.value().lengths.size(); ++i) {
        slices.push_back({{"length", head.value().lengths[i]}, {"ascii", bool(head.value().ascii[i])}});
      }
      responder(shell::resolved(json{{"text", text}, {"marker", head.value().marker}, {"slices", std::move(slices)}}));
    });
  });
  builder.command("preview", [app, road](InvokeRequest request, InvokeResponder responder) {
    (*app)->workers().spawn([road, request = std::move(request), responder = std::move(responder)]() mutable {
      auto token = string_arg(request, "job");
      if (!token.ok()) return responder(shell::rejected(token.error()));
      auto length = count_arg(request, "length");
      if (!length.ok()) return responder(shell::rejected(length.error()));
      // preview refuses more than kPreviewPerCall bytes and any decrypt whose tag did not verify.
      auto bytes = road->jobs.preview(request.caller.window, token.value(), length.value());
      if (!bytes.ok()) return responder(shell::rejected(bytes.error()));
      g_autofree gchar* encoded =
          g_base64_encode(reinterpret_cast<const guchar*>(bytes.value().data()), bytes.value().size());
      responder(shell::resolved(json{{"bytes", encoded}}));
    });
  });
  builder.command("decrypt", [app, road](InvokeRequest request, InvokeResponder responder) {
    (*app)->workers().spawn([road, request = std::move(request), responder = std::move(responder)]() mutable {
      // decrypt reads the key from the body and then starts either a read-backed or a fed decrypt.
      auto started = decrypt(road->jobs, request);
      if (!started.ok()) return responder(shell::rejected(started.error()));
      responder(shell::resolved(json{{"job", started.value()}}));
    });
  });
  builder.command("feed", [app, road](InvokeRequest request, InvokeResponder responder) {
    (*app)->workers().spawn([road, request = std::move(request), responder = std::move(responder)]() mutable {
      // Resolves with nothing once this piece is taken; a failed feed ends the job and the page
      // hears it here.
      auto fed = feed(road->jobs, request);
      if (!fed.ok()) return responder(shell::rejected(fed.error()));
      responder(shell::resolved());
    });
  });
  builder.command("cancel", [road](InvokeRequest request, InvokeResponder responder) {
    auto token = string_arg(request, "job");
    if (!token.ok()) return responder(shell::rejected(token.error()));
    // Resolves even when the token names no job of this window, since cancel gives no result.
    road->jobs.cancel(request.caller.window, token.value());
    responder(shell::resolved());
  });
  builder.command("text", [app, road](InvokeRequest request, InvokeResponder responder) {
    (*app)->workers().spawn([road, request = std::move(request), responder = std::move(responder)]() mutable {
      auto token = string_arg(request, "job");
      if (!token.ok()) return responder(shell::rejected(token.error()));
      // A create's text has no slice, a read's must name one; VaultJobs refuses the wrong pairing.
      auto slice = optional_count_arg(request, "slice");
      if (!slice.ok()) return responder(shell::rejected(slice.error()));
      auto from = count_arg(request, "from");
      if (!from.ok()) return responder(shell::rejected(from.error()));
      auto length = count_arg(request, "length");
      if (!length.ok()) return responder(shell::rejected(length.error()));
      // text refuses more than kTextPerCall characters and any range outside the ciphertext.
      auto text = road->jobs.text(request.caller.window, token.value(), slice.value(), from.value(), length.value());
      if (!text.ok()) return responder(shell::rejected(text.error()));
      responder(shell::resolved(json{{"text", std::move(text.value())}}));
    });
  });
  builder.setup([app, road](shell::App& the_app) -> std::optional<std::string> {
    *app = &the_app;
    g_autofree gchar* staging =
        g_build_filename(g_get_user_cache_dir(), the_app.context().config.identifier.c_str(), nullptr);
    road->jobs.set_staging_folder(staging);
    road->temporaries.set_staging_folder(staging);
    // When a window's page ends, all of its jobs are stopped and dropped by its label.
    the_app.add_page_end_listener([road](const shell::Window& window) { road->jobs.end_all_of(window.label); });
    return std::nullopt;
  });
  // A create cut off by the end of the process stops; its file had no name.
  builder.teardown([road] {
    // end_all sets every job's stop flag, clears the table and waits up to five seconds for the
    // job threads to finish.
    road->jobs.end_all();
    // Runs after the jobs end, so no save is still writing a temporary as it is removed.
    road->temporaries.remove_all();
  });
  return builder;
}

}  // namespace drevanto::plugins
