#include "shell/page_scheme_handler.hpp"

#include <libsoup/soup.h>

#include <string>

#include "shell/app.hpp"
#include "shell/page_scheme.hpp"

namespace drevanto::shell {
namespace {

void finish_request(WebKitURISchemeRequest* request, AssetResponse response) {
  const auto size = static_cast<gint64>(response.body.size());
  auto* body = new Bytes(std::move(response.body));
  g_autoptr(GBytes) data = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer owned) { delete static_cast<Bytes*>(owned); }, body);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
  GObjectPtr<WebKitURISchemeResponse> answer(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(answer.get(), response.content_type().c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  App& app = *static_cast<App*>(data);
  const AssetTable* assets = app.context().assets.get();
  std::string address = webkit_uri_scheme_request_get_uri(request);
  // Only the main thread touches the request; the worker sees the address.
  app.workers().spawn([assets, address = std::move(address), request = ref_object(request)]() mutable {
    AssetResponse response = serve_asset(*assets, page_origin, address);
    post_to_main([request = std::move(request), response = std::move(response)]() mutable {
      finish_request(request.get(), std::move(response));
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
