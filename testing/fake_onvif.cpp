/*
 * Plays an ONVIF device by searching the SOAP text of each request for element and operation names
 * instead of parsing the XML. The one route leads to answer(), which serves the clock first, then
 * checks the token if a credential is set, and then builds the profile or stream reply. Setters,
 * counters and answer() share one state under its mutex, so a request sees a single consistent
 * setup from start to finish.
 */
#include "testing/fake_onvif.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/platform/base64.hpp"

namespace hub::testing {

namespace {

// The text inside the first element whose start tag begins with `open` ("<wsse:Nonce").
std::optional<std::string> inside(const std::string& xml, const std::string& open,
                                  const std::string& close) {
  // The start tag is given without its closing bracket so that attributes may follow the name: for
  // "<wsse:Nonce" the search moves on to the next '>' and returns what lies between it and the
  // closing tag. Only the first match counts.
  const auto at = xml.find(open);
  if (at == std::string::npos) return std::nullopt;
  const auto gt = xml.find('>', at);
  const auto end = xml.find(close, gt);
  if (gt == std::string::npos || end == std::string::npos) return std::nullopt;
  return xml.substr(gt + 1, end - gt - 1);
}

// Encodes the raw digest bytes, not their hex form: SHA-1 gives 20 bytes, which become 28 base64
// characters.
std::string sha1_base64(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  return hub::platform::base64_encode(std::string(reinterpret_cast<char*>(md), len));
}

std::string envelope(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><env:Envelope )"
         R"(xmlns:env="http://www.w3.org/2003/05/soap-envelope" )"
         R"(xmlns:trt="http://www.onvif.org/ver10/media/wsdl" )"
         R"(xmlns:tt="http://www.onvif.org/ver10/schema" )"
         R"(xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><env:Body>)" +
         body + "</env:Body></env:Envelope>";
}

FakeReply xml(int status, std::string body) {
  return FakeReply{status, std::move(body), {{"Content-Type", "application/soap+xml"}}};
}

}  // namespace

FakeOnvifDevice::FakeOnvifDevice() {
  // The clock reply is filled in before the route exists, so no request can find it empty.
  set_utc(2026, 1, 2, 3, 4, 5);
  http_.add_route([this](const FakeRequest& r) { return answer(r); });
}

std::string FakeOnvifDevice::host() const { return fmt::format("127.0.0.1:{}", http_.port()); }

void FakeOnvifDevice::set_profiles(std::vector<FakeOnvifProfile> profiles) {
  const std::lock_guard lock(st_->mu);
  st_->profiles = std::move(profiles);
}

void FakeOnvifDevice::require_credential(std::string username, std::string password) {
  const std::lock_guard lock(st_->mu);
  st_->credential = std::pair{std::move(username), std::move(password)};
}

// The numbers go out unpadded and unchecked, so a test can report an impossible date such as month
// 13. The reply lists the time before the date, hence the changed argument order in the format
// call.
void FakeOnvifDevice::set_utc(int year, int month, int day, int hour, int minute, int second) {
  set_date_time_reply(envelope(fmt::format(
      "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
      "<tt:DateTimeType>NTP</tt:DateTimeType><tt:UTCDateTime><tt:Time><tt:Hour>{}</tt:Hour>"
      "<tt:Minute>{}</tt:Minute><tt:Second>{}</tt:Second></tt:Time><tt:Date><tt:Year>{}</tt:Year>"
      "<tt:Month>{}</tt:Month><tt:Day>{}</tt:Day></tt:Date></tt:UTCDateTime>"
      "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>",
      hour, minute, second, year, month, day)));
}

void FakeOnvifDevice::set_date_time_reply(std::string body) {
  const std::lock_guard lock(st_->mu);
  st_->date_time_reply = std::move(body);
}

std::size_t FakeOnvifDevice::tokens_accepted() const {
  const std::lock_guard lock(st_->mu);
  return st_->accepted;
}

std::size_t FakeOnvifDevice::tokens_refused() const {
  const std::lock_guard lock(st_->mu);
  return st_->refused;
}

std::optional<FakeReply> FakeOnvifDevice::answer(const FakeRequest& r) {
  const std::string path = r.path();
  const std::lock_guard lock(st_->mu);
  // Answered ahead of the credential check, so a client can read the device's clock before it has
  // a token to send. It leaves both token counters alone.
  if (path == "/onvif/device_service" && r.body.find("GetSystemDateAndTime") != std::string::npos) {
    return xml(200, st_->date_time_reply);
  }
  if (path != "/onvif/media_service") return std::nullopt;
  if (st_->credential) {
    const auto user = inside(r.body, "<wsse:Username>", "</wsse:Username>");
    const auto digest = inside(r.body, "<wsse:Password", "</wsse:Password>");
    const auto nonce = inside(r.body, "<wsse:Nonce", "</wsse:Nonce>");
    const auto created = inside(r.body, "<wsu:Created", "</wsu:Created>");
    // A missing nonce is turned into an error value, so one test of raw_nonce covers both an
    // absent nonce and one that does not decode.
    const auto raw_nonce = nonce ? hub::platform::base64_decode_strict(*nonce)
                                 : std::expected<std::string, std::string>(std::unexpected(""));
    // The user name is compared as it stands in the XML, so the expected one is escaped to match:
    // a&b has to arrive as a&amp;b.
    std::string escaped_user;
    for (char c : st_->credential->first) {
      escaped_user += c == '&'   ? "&amp;"
                      : c == '<' ? "&lt;"
                      : c == '>' ? "&gt;"
                                 : std::string(1, c);
    }
    // The digest covers the decoded nonce bytes, then the Created text exactly as received, then
    // the password. Hashing the nonce in its base64 form, or changing the order, would give
    // another value. The presence checks come first because the second line dereferences all three
    // values.
    const bool ok = user == escaped_user && digest && created && raw_nonce &&
                    *digest == sha1_base64(*raw_nonce + *created + st_->credential->second);
    if (!ok) {
      ++st_->refused;
      return xml(401, envelope("<env:Fault>not authorized</env:Fault>"));
    }
    ++st_->accepted;
  }
  if (r.body.find("GetProfiles") != std::string::npos) {
    std::string body = "<trt:GetProfilesResponse>";
    for (const FakeOnvifProfile& p : st_->profiles) {
      body += fmt::format(
          R"(<trt:Profiles token="{}" fixed="true"><tt:Name>{}</tt:Name>)"
          R"(<tt:VideoSourceConfiguration token="vsc"><tt:Name>src</tt:Name>)"
          R"(<tt:SourceToken>{}</tt:SourceToken></tt:VideoSourceConfiguration>)"
          R"(<tt:VideoEncoderConfiguration token="vec"><tt:Encoding>{}</tt:Encoding>)"
          R"(<tt:Resolution><tt:Width>{}</tt:Width><tt:Height>{}</tt:Height></tt:Resolution>)"
          R"(</tt:VideoEncoderConfiguration></trt:Profiles>)",
          p.token, p.name, p.source_token, p.encoding, p.width, p.height);
    }
    return xml(200, envelope(body + "</trt:GetProfilesResponse>"));
  }
  if (r.body.find("GetStreamUri") != std::string::npos) {
    const auto token = inside(r.body, "<trt:ProfileToken", "</trt:ProfileToken>");
    for (const FakeOnvifProfile& p : st_->profiles) {
      // A request without a token matches no profile and ends in the 400 below the loop. If two
      // profiles share a token, the first one answers.
      if (!token || *token != p.token) continue;
      const std::string uri = p.uri ? "<tt:Uri>" + *p.uri + "</tt:Uri>" : "<tt:Uri/>";
      return xml(200, envelope("<trt:GetStreamUriResponse><trt:MediaUri>" + uri +
                               "<tt:Timeout>PT0S</tt:Timeout></trt:MediaUri>"
                               "</trt:GetStreamUriResponse>"));
    }
    return xml(400, envelope("<env:Fault>no such profile</env:Fault>"));
  }
  // Reached by requests that passed any credential check but name neither operation, so an
  // accepted token may still get a 400.
  return xml(400, envelope("<env:Fault>unknown request</env:Fault>"));
}

}  // namespace hub::testing
