/*
 * Builds replies and turns them into the JSON text sent to the peer. The ws_reply builders fill a
 * Response so that it carries either data or an error, and serialize_response relies on that
 * without checking it.
 */
#include "core/ws/envelope.hpp"

#include <array>
#include <utility>

#include "core/base/json_write.hpp"

namespace hub::ws {
namespace {

// Looked up by enum value, so the order must follow ErrorCode: BadRequest is 7 and finds
// "BAD_REQUEST". A name too few still compiles and leaves the last entry empty.
constexpr std::array<std::string_view, kErrorCodeCount> kErrorCodeNames = {
    "INVALID_TOKEN",
    "INVALID_CODE",
    "DEVICE_NOT_FOUND",
    "PRINTER_OFFLINE",
    "USB_DRIVER_WINUSB_REQUIRED",
    "PRINT_FAILED",
    "DISCOVERY_FAILED",
    "BAD_REQUEST",
    "INTERNAL",
    "DOC_TOO_LARGE",
    "DOC_PRINTER_KIND_MISMATCH",
    "DOC_INVALID_PDF",
    "DOC_ENGINE_MISSING",
    "SCALE_TIMEOUT",
    "SCALE_BUSY",
};

}  // namespace

std::string_view error_code_name(ErrorCode code) {
  return kErrorCodeNames[static_cast<std::size_t>(code)];
}

std::string serialize_response(const Response& response) {
  std::string out;
  // Most replies fit: one allocation instead of one for each time the text doubles.
  out.reserve(256);
  base::JsonObjectWriter o(out);
  o.begin();
  base::write_json_string(o.key("id"), response.id);
  base::write_bool(o.key("ok"), response.ok);
  // Ready text wins over `data` and goes in unescaped, so it must already be one complete JSON
  // value.
  if (response.data_text) {
    o.key("data") += *response.data_text;
  } else if (response.data) {
    base::write_json_value(o.key("data"), *response.data);
  }
  if (response.error) {
    // Appends to the same string as `o`, so it must end before `o` does.
    base::JsonObjectWriter e(o.key("error"));
    e.begin();
    base::write_json_string(e.key("code"), error_code_name(response.error->code));
    base::write_json_string(e.key("message"), response.error->message);
    e.end();
  }
  o.end();
  return out;
}

// A null json still counts as present data, so the key is written.
Response ws_reply_ok(std::string_view id, nlohmann::json data) {
  return Response{std::string(id), true, std::move(data), std::nullopt};
}

Response ws_reply_ok_text(std::string_view id, std::string data_json) {
  return Response{std::string(id), true, std::nullopt, std::nullopt, std::move(data_json)};
}

Response ws_reply_error(std::string_view id, ErrorCode code, std::string message) {
  return Response{std::string(id), false, std::nullopt, ErrorBody{code, std::move(message)}};
}

Response ws_reply_error_text(std::string_view id, ErrorCode code, std::string_view message) {
  return ws_reply_error(id, code, std::string(message));
}

}  // namespace hub::ws
