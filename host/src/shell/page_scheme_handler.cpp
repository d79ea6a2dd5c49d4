#include "shell/page_scheme_handler.hpp"

#include <string>

#include "shell/app.hpp"
#include "shell/page_scheme.hpp"
#include "shell/scheme_reply.hpp"

namespace drevanto::shell {
namespace {

SchemeReply scheme_reply(AssetResponse response) {
  SchemeReply reply{response.status, response.content_type(), {}, std::move(response.body)};
  for (auto& [name, value] : response.headers) {
    if (name != "Content-Type") reply.headers.emplace_back(std::move(name), std::move(value));
  }
  return reply;
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  App& app = *static_cast<App*>(data);
  const AssetTable* assets = app.context().assets.get();
  std::string address = webkit_uri_scheme_request_get_uri(request);
  // Only the main thread touches the request; the worker sees the address.
  app.workers().spawn([assets, address = std::move(address), request = ref_object(request)]() mutable {
    AssetResponse response = serve_asset(*assets, page_origin, address);
    post_to_main([request = std::move(request), response = std::move(response)]() mutable {
      answer_scheme_request(request.get(), scheme_reply(std::move(response)));
    });
  });
}

}  // namespace

void register_page_scheme(App& app, WebKitWebContext* context) {
  const std::string scheme(page_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_page_request, &app, nullptr);
  // Without both, recent WebKitGTK sends top-level loads past the handler;
  // secure also makes the page a secure context (WebCrypto, clipboard).
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace drevanto::shell
