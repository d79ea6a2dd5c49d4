/*
 * Wraps a SchemeReply into a WebKit response and finishes the request with it.
 */
#include "shell/scheme_reply.hpp"

#include <libsoup/soup.h>

#include "shell/gobject.hpp"

namespace drevanto::shell {

void answer_scheme_request(WebKitURISchemeRequest* request, SchemeReply reply) {
  // Read before the body is moved away.
  const auto size = static_cast<gint64>(reply.body.size());
  // The body stays on the heap until the GBytes is released, when the free function deletes it, so
  // the stream reads it without a copy.
  auto* body = new Bytes(std::move(reply.body));
  g_autoptr(GBytes) data = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer owned) { delete static_cast<Bytes*>(owned); }, body);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(reply.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), reply.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The type is set both on the response and as a header.
  soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
  for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace drevanto::shell
