#pragma once
// The small SOAP client of the ONVIF requests: envelopes with a WS-Security UsernameToken,
// a tag scanner in place of an XML parser, the profile list and the stream choice per channel.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/camera/camera_source.hpp"
#include "core/camera/ingest_io.hpp"

namespace hub::vision {

struct OnvifProfile {
  std::string token;
  std::string name;
  std::string encoding;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string source_token;
  friend bool operator==(const OnvifProfile&, const OnvifProfile&) = default;
};

struct OnvifStream {
  std::string token;
  std::string name;
  std::string uri;
  std::string encoding;
  std::string source_token;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::string xml_escape(std::string_view text);
// The trimmed text of the first non-self-closing element of that local name, at any depth.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name);
std::optional<std::int64_t> xml_element_int(std::string_view xml, std::string_view name);

std::string soap_envelope(std::string_view body, const std::optional<std::string>& header);
// The header with a fresh nonce from the OS generator and `now` as Created.
std::string wsse_username_token(const CameraCredential& credential,
                                std::chrono::system_clock::time_point now);
std::string wsse_username_token(const CameraCredential& credential,
                                const std::array<unsigned char, 16>& nonce,
                                std::chrono::system_clock::time_point now);
// base64(SHA-1(nonce + created + password)).
std::string wsse_password_digest(std::string_view nonce, std::string_view created,
                                 std::string_view password);

std::string get_profiles_body();
std::string get_stream_uri_body(std::string_view profile_token);
std::string get_system_date_and_time_body();

// "http://" + the device host, from nvr_host or else the registered address.
std::optional<std::string> onvif_base_url(const IngestSource& source);
std::vector<OnvifProfile> parse_onvif_profiles(std::string_view reply);
std::string strip_url_userinfo(std::string_view address);
// (main address, sub address) of the source's channel, or a message.
std::expected<std::pair<std::string, std::string>, std::string> select_onvif_streams(
    const std::vector<OnvifStream>& streams, std::optional<std::int32_t> channel_no);

// One POST; the reply body of a 2xx status, else an error text (credentials masked).
boost::asio::awaitable<std::expected<std::string, std::string>> onvif_soap_request(
    std::string url, std::string envelope, const IngestIo& io);

// Profiles and stream addresses of the source; on success the method's cache holds the chosen
// main and sub addresses, and the result is the number of streams found.
boost::asio::awaitable<std::expected<std::size_t, std::string>> resolve_onvif_streams(
    const IngestSource& source, SourceAdapter& method, const IngestIo& io);

}  // namespace hub::vision
