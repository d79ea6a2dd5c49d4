// What the page sends when it invokes a command, and the one-shot reply to it.
// Plain C++, no GTK: the transport that carries these lives in the web view code.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "shell/acl/authority.hpp"
#include "shell/assets.hpp"

namespace drevanto::shell {

// A JSON argument object, or a raw byte body.
using InvokeBody = std::variant<nlohmann::json, Bytes>;

struct InvokeRequest {
  std::string command;  // "greet", "plugin:dialog|save", ...
  InvokeBody body;
  std::map<std::string, std::string, std::less<>> headers;
  acl::Caller caller;
  // Set by the dispatch: the grants that let a plug-in command through, whose
  // scopes the command applies.
  std::vector<acl::CommandGrant> grants;
};

// The answer to one request: a JSON value, or the error text the page's
// promise is rejected with.
struct InvokeReply {
  bool ok = true;
  nlohmann::json value;
  std::string error;
};

// Sends exactly one reply. May be moved to a worker thread and answered
// there; the transport's send function takes care of reaching the main
// thread. A responder dropped without an answer rejects, so a page promise
// never hangs.
class InvokeResponder {
 public:
  using Send = std::function<void(InvokeReply)>;

  explicit InvokeResponder(Send send) : send_(std::move(send)) {}
  InvokeResponder(InvokeResponder&& other) noexcept : send_(std::exchange(other.send_, nullptr)) {}
  InvokeResponder& operator=(InvokeResponder&& other) noexcept;
  InvokeResponder(const InvokeResponder&) = delete;
  InvokeResponder& operator=(const InvokeResponder&) = delete;
  ~InvokeResponder();

  void resolve(nlohmann::json value);
  void reject(std::string error);
  bool answered() const { return !send_; }

 private:
  void send(InvokeReply reply);
  Send send_;
};

}  // namespace drevanto::shell
