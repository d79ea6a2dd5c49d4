// What the page sends when it invokes a command, and the one reply to it.
// Plain C++, no GTK: the transport that carries these lives in the web view code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "shell/acl/authority.hpp"
#include "shell/assets.hpp"
#include "shell/completion.hpp"
#include "shell/page_scheme.hpp"

namespace drevanto::shell {

// A raw request body. It is read once, in chunks, by the command that takes
// it, so the host's own code never holds a copy of a large file. (The web
// engine, in this process, holds about twice the body until the request is
// finished: measured in bench/README.md.)
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills the front of `buffer`; gives 0 at the end of the body, or nothing
  // with `error` set when the body cannot be read.
  virtual std::optional<std::size_t> read(std::span<std::uint8_t> buffer, std::string& error) = 0;
};
using RawBody = std::unique_ptr<ByteSource>;

// At most `limit` bytes of `source`: a body longer than that fails with
// `too_large` once its reads pass the limit, and no byte past it is given.
class BoundedSource final : public ByteSource {
 public:
  BoundedSource(ByteSource& source, std::size_t limit, std::string too_large)
      : source_(source), left_(limit), too_large_(std::move(too_large)) {}
  std::optional<std::size_t> read(std::span<std::uint8_t> buffer, std::string& error) override;

 private:
  ByteSource& source_;
  std::size_t left_;
  std::string too_large_;
};

// A JSON argument object, or a raw byte body.
using InvokeBody = std::variant<nlohmann::json, RawBody>;

struct InvokeRequest {
  std::string command;  // "greet", "plugin:dialog|save", ...
  InvokeBody body;
  std::map<std::string, std::string, std::less<>> headers;  // names in lower case
  acl::Caller caller;
  // Set by the dispatch: the grants that let a plug-in command through, whose
  // scopes the command applies.
  std::vector<acl::CommandGrant> grants;

  const nlohmann::json* json_body() const { return std::get_if<nlohmann::json>(&body); }
  ByteSource* raw_body() const {
    const auto* raw = std::get_if<RawBody>(&body);
    return raw ? raw->get() : nullptr;
  }
  const std::string* header(std::string_view lower_name) const {
    const auto found = headers.find(lower_name);
    return found == headers.end() ? nullptr : &found->second;
  }
};

// The answer to one request: a JSON value, or the error text the page's
// promise is rejected with.
struct InvokeReply {
  bool ok = true;
  nlohmann::json value;
  std::string error;

  // A command that dropped its responder unanswered rejects, so a page
  // promise never hangs.
  static InvokeReply unanswered() { return {false, nullptr, "command gave no reply"}; }
};

inline InvokeReply resolved(nlohmann::json value = nullptr) { return {true, std::move(value), {}}; }
inline InvokeReply rejected(std::string error) { return {false, nullptr, std::move(error)}; }

// Sends a command's one reply. The transport's send function takes care of
// reaching the main thread, so a worker may answer it.
using InvokeResponder = Completion<InvokeReply>;

// The command that an invoke address's path ("/" + the percent-encoded name)
// names, decoded as UTF-8 with invalid sequences and NUL bytes replaced, so a
// refusal that echoes it is valid text and can match no real command.
std::string invoke_command(std::string_view path);

// Only the page's own origin, exactly, is local: the engine sets Origin
// itself, and a look-alike (another host or a longer one) is not ours.
bool is_local_origin(std::string_view origin);

}  // namespace drevanto::shell
