#include "shell/invoke_transport.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include "scripts/scripts.hpp"
#include "shell/app.hpp"
#include "shell/json_input.hpp"
#include "shell/page_scheme.hpp"
#include "shell/random_token.hpp"
#include "shell/scheme_reply.hpp"

namespace drevanto::shell {
namespace {

using nlohmann::json;

// The page's invoke calls arrive as POST requests on this scheme, one per
// call: ipc://localhost/<the command, percent-encoded>, with the caller's
// headers and a JSON or raw byte body. The reply is JSON with status 200, or
// the error text with status 400.
constexpr const char* invoke_scheme = "ipc";
constexpr const char* raw_body_type = "application/octet-stream";

// The invoke relay's script world, which the page's scripts cannot reach.
constexpr const char* relay_world = "drevanto-invoke-relay";
constexpr std::string_view token_placeholder = "@BRIDGE_TOKEN@";
constexpr std::string_view token_header = "bridge-token";

// Far above the few hundred bytes of JSON the page sends; a payload is
// refused as soon as it passes the limit, before it is read whole. (Raw bodies
// are the commands' own: a file's bytes.)
constexpr std::size_t max_json_body_bytes = std::size_t(1) << 20;

constexpr std::size_t read_chunk_bytes = 64 * 1024;

// Shared, as the responder's send function must be copyable.
using SharedRequest = std::shared_ptr<WebKitURISchemeRequest>;

SharedRequest share(WebKitURISchemeRequest* request) {
  return SharedRequest(static_cast<WebKitURISchemeRequest*>(g_object_ref(request)), GObjectUnref());
}

// Takes the engine's reference to a request body (the getter hands over a full
// one); nothing when the request has no body. Called only for requests that
// carry the bridge token: the getter resolves the body's blob references in
// this process, which knows none of the page's blobs, and ends it with SIGSEGV
// when the body is a Blob, a File or a FormData holding one. Only the relay
// knows the token, and it sends bytes only.
GObjectPtr<GInputStream> take_body(WebKitURISchemeRequest* request) {
  return GObjectPtr<GInputStream>(webkit_uri_scheme_request_get_http_body(request));
}

// The run's bridge token, made once.
const std::string& run_bridge_token() {
  static const std::string token = random_token();
  return token;
}

// Compares in time that does not depend on where the texts differ.
bool same_token(std::string_view sent, std::string_view token) {
  if (sent.size() != token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) difference |= static_cast<unsigned char>(sent[i] ^ token[i]);
  return difference == 0;
}

// A raw body read straight from the request's stream by the command that
// takes it, in chunks; the host's own code holds no copy of it (the engine
// holds the request's body until the request is finished).
class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(GObjectPtr<GInputStream> stream) : stream_(std::move(stream)) {}
  // Commands end on workers; the engine's stream is released on the main thread.
  ~StreamSource() override {
    if (stream_) post_to_main([stream = std::move(stream_)] {});
  }
  StreamSource(const StreamSource&) = delete;
  StreamSource& operator=(const StreamSource&) = delete;

  std::optional<std::size_t> read(std::span<std::uint8_t> buffer, std::string& error) override {
    if (!stream_) return 0;
    g_autoptr(GError) failure = nullptr;
    const gssize count = g_input_stream_read(stream_.get(), buffer.data(), buffer.size(), nullptr, &failure);
    if (count < 0) {
      error = failure ? failure->message : "cannot read the request body";
      return std::nullopt;
    }
    return static_cast<std::size_t>(count);
  }

 private:
  GObjectPtr<GInputStream> stream_;
};

SchemeReply invoke_reply(const std::string& origin, const InvokeReply& reply) {
  const std::string body = reply.ok ? reply.value.dump(-1, ' ', false, json::error_handler_t::replace) : reply.error;
  SchemeReply answer{reply.ok ? 200 : 400,
                     reply.ok ? "application/json" : "text/plain; charset=utf-8",
                     {},
                     Bytes(body.begin(), body.end())};
  if (!origin.empty()) answer.headers.emplace_back("Access-Control-Allow-Origin", origin);
  return answer;
}

// The JSON payload of a request, read up to its limit and parsed within the
// depth limit. Runs on the body reader, off the main thread.
Result<json> read_json_body(GInputStream* stream) {
  using Read = Result<json>;
  std::string text;
  if (stream) {
    std::string chunk(read_chunk_bytes, '\0');
    for (;;) {
      g_autoptr(GError) failure = nullptr;
      const gssize count = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, &failure);
      if (count < 0) return Read::failure(failure ? failure->message : "cannot read the request body");
      if (count == 0) break;
      if (text.size() + static_cast<std::size_t>(count) > max_json_body_bytes) {
        return Read::failure("the invoke payload is larger than 1 MiB");
      }
      text.append(chunk, 0, static_cast<std::size_t>(count));
    }
  }
  if (text.empty()) return json::object();
  auto parsed = parse_bounded_json(text);
  if (parsed.too_deep) return Read::failure(too_deep_text("the invoke payload"));
  if (!parsed.value) return Read::failure("the invoke payload is not JSON");
  return std::move(*parsed.value);
}

// Reads and parses JSON payloads one after another, in the order they came,
// so a large one never holds up the main thread.
WorkerPool& body_reader() {
  static WorkerPool reader(1);
  return reader;
}

// Builds the request the shell dispatches, all but a JSON payload; gives an
// error text for a request that no invoke call of ours would send. Main thread.
Result<InvokeRequest> read_request(const App& app, WebKitURISchemeRequest* request, GObjectPtr<GInputStream>& body) {
  using Read = Result<InvokeRequest>;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") return Read::failure("invoke requests are sent with POST");

  InvokeRequest invoke;
  const char* path = webkit_uri_scheme_request_get_path(request);
  invoke.command = invoke_command(path ? path : "");
  if (invoke.command.empty()) return Read::failure("invoke request without a command");

  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      GCharPtr lower(g_ascii_strdown(name, -1));
      invoke.headers.insert_or_assign(lower.get(), value);
    }
  }
  const auto token = invoke.headers.find(token_header);
  if (token == invoke.headers.end() || !same_token(token->second, run_bridge_token())) {
    return Read::failure("invoke requests are sent through the bridge's invoke function");
  }
  invoke.headers.erase(token);

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const Window* window = view ? app.window_of(view) : nullptr;
  invoke.caller.window = window ? window->label : "";
  invoke.caller.webview = invoke.caller.window;
  const std::string* origin = invoke.header("origin");
  invoke.caller.local = origin && is_local_origin(*origin);
  if (const char* uri = view ? webkit_web_view_get_uri(view) : nullptr) invoke.caller.url = uri;

  body = take_body(request);
  const std::string* content_type = invoke.header("content-type");
  if (content_type && content_type->starts_with(raw_body_type)) {
    invoke.body = std::make_unique<StreamSource>(std::move(body));
  }
  return invoke;
}

void on_invoke_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<App*>(data);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // The reply may come from a worker thread; the request is finished, and
  // released, on the main thread.
  InvokeResponder responder(
      [held = share(request), origin = std::string(origin_header ? origin_header : "")](InvokeReply reply) mutable {
        post_to_main([held = std::move(held), answer = invoke_reply(origin, reply)]() mutable {
          answer_scheme_request(held.get(), std::move(answer));
        });
      });
  GObjectPtr<GInputStream> body;
  auto read = read_request(app, request, body);
  if (!read.ok()) return responder(rejected(read.error()));
  if (read.value().raw_body()) return app.dispatch(std::move(read.value()), std::move(responder));
  body_reader().spawn(
      [&app, body = std::move(body), invoke = std::move(read.value()), responder = std::move(responder)]() mutable {
        auto args = read_json_body(body.get());
        // The engine's stream is released, and the command dispatched, on the main thread.
        post_to_main([&app, body = std::move(body), args = std::move(args), invoke = std::move(invoke),
                      responder = std::move(responder)]() mutable {
          if (!args.ok()) return responder(rejected(args.error()));
          invoke.body = std::move(args.value());
          app.dispatch(std::move(invoke), std::move(responder));
        });
      });
}

const char* event_name(DragDropEvent::Kind kind) {
  switch (kind) {
    case DragDropEvent::Kind::Enter:
      return "drevanto://drag-enter";
    case DragDropEvent::Kind::Over:
      return "drevanto://drag-over";
    case DragDropEvent::Kind::Drop:
      return "drevanto://drag-drop";
    case DragDropEvent::Kind::Leave:
      return "drevanto://drag-leave";
  }
  return "";
}

// Tells the page's scripts about a native drag step, through the internal
// bridge's event listeners.
void announce_to_page(WebKitWebView* view, const DragDropEvent& event) {
  json payload = nullptr;
  if (event.kind != DragDropEvent::Kind::Leave) {
    payload = {{"position", {{"x", event.x}, {"y", event.y}}}};
    if (event.kind != DragDropEvent::Kind::Over) payload["paths"] = event.paths;
  }
  const std::string script = "window.__drevantoInternals && window.__drevantoInternals.emit(" +
                             json(event_name(event.kind)).dump() + ", " +
                             payload.dump(-1, ' ', false, json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void attach_invoke_transport(App& app, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, invoke_scheme, on_invoke_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, invoke_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, invoke_scheme);
}

std::string_view bridge_token() { return run_bridge_token(); }

void attach_invoke_transport(App& app, WebKitWebView* view, WebKitUserContentManager* content) {
  const std::string source(scripts::internals);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  std::string relay(scripts::invoke_relay);
  relay.replace(relay.find(token_placeholder), token_placeholder.size(), run_bridge_token());
  WebKitUserScript* relay_script =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, relay_world, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay_script);
  webkit_user_script_unref(relay_script);

  // The view may go before the app: hold it weakly.
  auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  g_weak_ref_init(weak.get(), view);
  app.add_drag_drop_listener([weak](const DragDropEvent& event) {
    GObjectPtr<WebKitWebView> alive(static_cast<WebKitWebView*>(g_weak_ref_get(weak.get())));
    if (alive) announce_to_page(alive.get(), event);
  });
}

}  // namespace drevanto::shell
