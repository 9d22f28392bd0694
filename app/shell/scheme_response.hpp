// Hands an answer of the app's own scheme to WebKit: status, type, headers and body.
#pragma once

#include <webkit2/webkit2.h>

#include "app/context/app_request.hpp"

namespace hub::shell {

// Wraps the body in a memory stream and finishes the request with it; g_bytes_new copies the body,
// so r need not outlive the call.
inline void finish_scheme_request(WebKitURISchemeRequest* request, const context::AppResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  // The response takes ownership of headers here, which is why they are not freed with the objects
  // below.
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  // These drop only this function's own references; WebKit keeps what it still needs to read the
  // stream.
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace hub::shell
