#pragma once
// The WebSocket reply envelope, its error codes and the builders the dispatcher answers with.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace hub::ws {

// Numbered in this order; on the wire each is its name (error_code_name).
enum class ErrorCode : std::uint8_t {
  InvalidToken,
  InvalidCode,
  DeviceNotFound,
  PrinterOffline,
  UsbDriverWinusbRequired,
  PrintFailed,
  DiscoveryFailed,
  BadRequest,
  Internal,
  DocTooLarge,
  DocPrinterKindMismatch,
  DocInvalidPdf,
  DocEngineMissing,
  ScaleTimeout,
  ScaleBusy,
};

inline constexpr std::size_t kErrorCodeCount = 15;

// "INVALID_TOKEN", "INVALID_CODE", ... "SCALE_BUSY".
std::string_view error_code_name(ErrorCode code);

struct ErrorBody {
  ErrorCode code = ErrorCode::Internal;  // written as error_code_name(code)
  std::string message;
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// Exactly one of data and error is present: data on success, error on failure.
struct Response {
  std::string id;
  bool ok = false;
  std::optional<nlohmann::json> data;
  std::optional<ErrorBody> error;
  // Data already written as JSON (keys sorted), sent as it stands in place of `data`: for
  // replies built so often that the value tree would cost more than the answer.
  std::optional<std::string> data_text = std::nullopt;
};

// The reply as sent: id, ok, then data or error; an absent one has no key. Data objects are
// written with sorted keys at every depth.
std::string serialize_response(const Response& response);

// ok true with the data.
Response ws_reply_ok(std::string_view id, nlohmann::json data);

// ok true with data already written as JSON with sorted keys (see Response::data_text).
Response ws_reply_ok_text(std::string_view id, std::string data_json);

// ok false with the code and a message built by the caller.
Response ws_reply_error(std::string_view id, ErrorCode code, std::string message);

// ok false with the code and a fixed message.
Response ws_reply_error_text(std::string_view id, ErrorCode code, std::string_view message);

}  // namespace hub::ws
