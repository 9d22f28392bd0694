/*
 * Talks SOAP to an ONVIF device to find the stream addresses of one registered channel. The lookup
 * derives the service address from the source, asks for the media profiles, asks for the address
 * of each one, groups the answers by video source and stores the chosen main and sub addresses in
 * the adapter's cache. Replies are read with a small text scanner and not a full XML parser, so
 * the helpers match element names whatever their namespace prefix. Errors travel back as Chinese
 * messages that the caller can show in a status.
 */
#include "core/camera/onvif.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <map>

#include "core/base/api_base.hpp"
#include "core/base/log.hpp"
#include "core/platform/base64.hpp"
#include "core/platform/http_post.hpp"
#include "core/platform/http_status.hpp"
#include "core/platform/utf8.hpp"
#include "core/recording/recorder_exit.hpp"

namespace hub::vision {

namespace {

using base::trim_white_space;

constexpr std::string_view kSoapNs = "http://www.w3.org/2003/05/soap-envelope";
constexpr std::string_view kMediaNs = "http://www.onvif.org/ver10/media/wsdl";
constexpr std::string_view kSchemaNs = "http://www.onvif.org/ver10/schema";
constexpr std::string_view kDeviceNs = "http://www.onvif.org/ver10/device/wsdl";
constexpr std::string_view kWsseNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr std::string_view kWsuNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr std::string_view kDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
    "#PasswordDigest";
constexpr std::string_view kBase64Type =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0"
    "#Base64Binary";
// Upper limit, in bytes, on how far after a profile's opening tag its fields are searched.
constexpr std::size_t kProfileWindow = 8000;

spdlog::logger& lg() { return log::get("vision_onvif"); }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Whole seconds in UTC, rounded down: 08:05:09.9 gives T08:05:09Z.
std::string created_text(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto day = floor<days>(now);
  const year_month_day ymd(day);
  const hh_mm_ss tod(floor<seconds>(now) - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count());
}

// Transport error texts may repeat the request address, which can carry a login.
std::string soap_error(std::string text) { return recording::redact_url_credentials(text); }

}  // namespace

// Works character by character on raw text, so input that is already escaped is escaped again:
// &amp; becomes &amp;amp;. Single quotes are left alone, so the result does not belong inside a
// single-quoted attribute.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Returns the trimmed raw text of the first element with this local name, nested markup included
// and entities not decoded. For <tt:Width>640</tt:Width> the word is tt:Width and the local name
// Width, and the search for the end uses the full prefixed word. An element without its closing
// tag gives none.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t lt = xml.find('<', pos);
    if (lt == std::string_view::npos) return std::nullopt;
    const std::size_t gt = xml.find('>', lt + 1);
    if (gt == std::string_view::npos) return std::nullopt;
    std::string_view inner = xml.substr(lt + 1, gt - lt - 1);
    // Noted before the slashes are removed. A self-closing element has no text, so the scan passes
    // over it and may still find a later one of the same name.
    const bool self_closing = inner.ends_with('/');
    while (inner.ends_with('/')) inner.remove_suffix(1);
    std::size_t w = 0;
    while (w < inner.size() && is_space(inner[w])) ++w;
    // The name ends at the first white space, which keeps attributes out of the comparison and out
    // of the closing tag.
    std::size_t e = w;
    while (e < inner.size() && !is_space(inner[e])) ++e;
    const std::string_view word = inner.substr(w, e - w);
    const auto colon = word.rfind(':');
    const std::string_view local = colon == std::string_view::npos ? word : word.substr(colon + 1);
    if (local == name && !self_closing) {
      const std::string close = fmt::format("</{}>", word);
      const std::size_t end = xml.find(close, gt + 1);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(trim_white_space(xml.substr(gt + 1, end - gt - 1)));
    }
    pos = gt + 1;
  }
}

std::optional<std::int64_t> xml_element_int(std::string_view xml, std::string_view name) {
  const auto text = xml_element_text(xml, name);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  // from_chars accepts a minus but no plus, so one plus is removed by hand: +5 gives 5, while +-5
  // and ++5 are refused.
  if (t.starts_with('+')) {
    t.remove_prefix(1);
    if (t.starts_with('-')) return std::nullopt;
  }
  if (t.empty() || t.starts_with('+')) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be a number that fits: 12px stops early and an overflow sets the error,
  // and both give none.
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// Header and body are inserted as they are, so whoever builds them must already have escaped the
// values.
std::string soap_envelope(std::string_view body, const std::optional<std::string>& header) {
  std::string out =
      fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="{}">)", kSoapNs);
  if (header) out += "<s:Header>" + *header + "</s:Header>";
  out += fmt::format("<s:Body>{}</s:Body></s:Envelope>", body);
  return out;
}

// Base64 of the SHA-1 over nonce, creation time and password, in that order. The nonce goes in as
// raw bytes, not in the Base64 form that is sent.
std::string wsse_password_digest(std::string_view nonce, std::string_view created,
                                 std::string_view password) {
  std::string data;
  data.reserve(nonce.size() + created.size() + password.size());
  data.append(nonce).append(created).append(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  return platform::base64_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string wsse_username_token(const CameraCredential& credential,
                                const std::array<unsigned char, 16>& nonce,
                                std::chrono::system_clock::time_point now) {
  // One string serves both the digest and the Created element. The device recomputes the digest
  // from what it receives, so two separate readings of the time could make the login fail.
  const std::string created = created_text(now);
  const std::string_view raw_nonce(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  return fmt::format(
      R"(<wsse:Security xmlns:wsse="{}"><wsse:UsernameToken><wsse:Username>{}</wsse:Username>)"
      R"(<wsse:Password Type="{}">{}</wsse:Password><wsse:Nonce EncodingType="{}">{}</wsse:Nonce>)"
      R"(<wsu:Created xmlns:wsu="{}">{}</wsu:Created></wsse:UsernameToken></wsse:Security>)",
      kWsseNs, xml_escape(credential.username), kDigestType,
      wsse_password_digest(raw_nonce, created, credential.password.reveal()), kBase64Type,
      platform::base64_encode(raw_nonce), kWsuNs, created);
}

std::string wsse_username_token(const CameraCredential& credential,
                                std::chrono::system_clock::time_point now) {
  std::array<unsigned char, 16> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    // No secure nonce, no token: a guessable one would allow replays.
    throw std::runtime_error("the random generator failed");
  }
  return wsse_username_token(credential, nonce, now);
}

std::string get_profiles_body() {
  return fmt::format(R"(<trt:GetProfiles xmlns:trt="{}"/>)", kMediaNs);
}

// The token came from the device's own reply and is escaped before it goes into the new request.
std::string get_stream_uri_body(std::string_view profile_token) {
  return fmt::format(
      R"(<trt:GetStreamUri xmlns:trt="{0}"><trt:StreamSetup>)"
      R"(<tt:Stream xmlns:tt="{1}">RTP-Unicast</tt:Stream>)"
      R"(<tt:Transport xmlns:tt="{1}"><tt:Protocol xmlns:tt="{1}">RTSP</tt:Protocol></tt:Transport>)"
      R"(</trt:StreamSetup><trt:ProfileToken>{2}</trt:ProfileToken></trt:GetStreamUri>)",
      kMediaNs, kSchemaNs, xml_escape(profile_token));
}

std::string get_system_date_and_time_body() {
  return fmt::format(R"(<tds:GetSystemDateAndTime xmlns:tds="{}"/>)", kDeviceNs);
}

std::optional<std::string> onvif_base_url(const IngestSource& source) {
  // A recorder address that is not blank wins over the camera's own address. A scheme in it is
  // kept; otherwise http is put in front.
  if (source.nvr_host && !trim_white_space(*source.nvr_host).empty()) {
    std::string_view host = trim_white_space(*source.nvr_host);
    while (host.ends_with('/')) host.remove_suffix(1);
    if (host.find("://") != std::string_view::npos) return std::string(host);
    return "http://" + std::string(host);
  }
  std::string_view ref = trim_white_space(source.source_ref);
  if (ref.empty()) return std::nullopt;
  if (const auto sep = ref.find("://"); sep != std::string_view::npos) {
    ref.remove_prefix(sep + 3);
    if (const auto second = ref.find("://"); second != std::string_view::npos) {
      ref = ref.substr(0, second);
    }
  }
  ref = ref.substr(0, ref.find('/'));
  // The last @ is the divider, so a password that contains one is removed whole: u:p@x@cam gives
  // cam.
  if (const auto at = ref.rfind('@'); at != std::string_view::npos) ref.remove_prefix(at + 1);
  if (ref.empty()) return std::nullopt;
  return "http://" + std::string(ref);
}

// Finds the bare word Profiles wherever it stands, which includes the response wrapper and closing
// tags. Those have no token attribute and are skipped, so one entry per opening profile tag with a
// token remains, in the device's order.
std::vector<OnvifProfile> parse_onvif_profiles(std::string_view reply) {
  std::vector<OnvifProfile> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = reply.find("Profiles", pos);
    if (at == std::string_view::npos) break;
    const std::size_t gt = reply.find('>', at);
    if (gt == std::string_view::npos) break;
    const std::string_view tag = reply.substr(at, gt - at);
    pos = gt + 1;
    const std::size_t t = tag.find("token=\"");
    if (t == std::string_view::npos) continue;
    const std::string_view rest = tag.substr(t + 7);
    OnvifProfile p;
    p.token = std::string(rest.substr(0, rest.find('"')));
    // The next occurrence is normally this profile's own closing tag, so fields of the following
    // profile are not picked up by mistake.
    const std::size_t next = reply.find("Profiles", pos);
    std::size_t end = std::min(next == std::string_view::npos ? reply.size() : next,
                               std::min(reply.size(), pos + kProfileWindow));
    // When the size limit cuts inside a UTF-8 character, the end moves back to that character's
    // first byte, which leaves the character out. With a three-byte character starting at offset
    // 7999, the window ends at 7999 and not at 8000.
    while (end > pos && end < reply.size() &&
           (static_cast<unsigned char>(reply[end]) & 0xC0) == 0x80) {
      --end;
    }
    const std::string_view window = reply.substr(pos, end - pos);
    // A missing field becomes empty or 0 and does not drop the profile; only the token is
    // required.
    p.name = xml_element_text(window, "Name").value_or("");
    p.width = static_cast<std::uint32_t>(xml_element_int(window, "Width").value_or(0));
    p.height = static_cast<std::uint32_t>(xml_element_int(window, "Height").value_or(0));
    p.encoding = xml_element_text(window, "Encoding").value_or("");
    p.source_token = xml_element_text(window, "SourceToken").value_or("");
    out.push_back(std::move(p));
  }
  return out;
}

std::string strip_url_userinfo(std::string_view address) {
  const auto sep = address.find("://");
  if (sep == std::string_view::npos) return std::string(address);
  const std::string_view rest = address.substr(sep + 3);
  const auto slash = rest.find('/');
  // Only the part before the first slash is searched, so an @ in the path survives: u:p@cam/s@1
  // becomes cam/s@1.
  const std::string_view authority = rest.substr(0, slash);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, sep + 3));
  out += authority.substr(at + 1);
  if (slash != std::string_view::npos) out += rest.substr(slash);
  return out;
}

// Channels are numbered from 0 in the order in which their video sources first appear. For streams
// with sources A, A and B, channel 0 means A and channel 1 means B; an unset channel counts as 0.
// Within the chosen source, the largest picture becomes the main stream and the smallest the sub
// stream.
std::expected<std::pair<std::string, std::string>, std::string> select_onvif_streams(
    const std::vector<OnvifStream>& streams, std::optional<std::int32_t> channel_no) {
  if (streams.empty()) {
    return std::unexpected("ONVIF 设备没有返回任何通道，请检查设备是否在线、ONVIF 是否已开启");
  }
  const std::int64_t channel = channel_no.value_or(0);
  if (channel < 0) {
    return std::unexpected(fmt::format(
        "登记的通道号 {} 不对：通道号不能是负数，请改成 0 或正整数后重新登记", channel));
  }
  if (channel > 0) {
    // A single blank source token refuses every channel above 0, since blank ones would fall into
    // one group and shift the numbering. Channel 0 is let through.
    for (const OnvifStream& s : streams) {
      if (trim_white_space(s.source_token).empty()) {
        return std::unexpected(
            "设备枚举结果缺少视频源标识（SourceToken），无法确认各通道的对应关系，已拒绝猜选流——"
            "请核对登记的通道号，或换用手工登记流地址的方式");
      }
    }
  }
  std::vector<std::string> order;
  std::map<std::string, std::vector<const OnvifStream*>> groups;
  for (const OnvifStream& s : streams) {
    std::string key(trim_white_space(s.source_token));
    auto& g = groups[key];
    // The map sorts by token, so the device's order has to be kept separately. A group is empty
    // only when it has just been created, which puts each key in the list once.
    if (g.empty()) order.push_back(key);
    g.push_back(&s);
  }
  const auto count = static_cast<std::int64_t>(order.size());
  // With two sources the valid numbers are 0 and 1, so channel 2 ends here. Past this point the
  // index into order is in range.
  if (channel >= count) {
    if (channel > 0 && count == 1) {
      return std::unexpected(
          fmt::format("登记的是第 {0} 通道，但设备只枚举到 1 个视频源，无法确认它就是第 {0} 通道，"
                      "已拒绝使用其它通道的画面——请核对登记的通道号",
                      channel));
    }
    return std::unexpected(
        fmt::format("登记的是第 {} 通道，但设备只枚举到 {} 个通道（编号 0 到 {}），通道号超出范围——"
                    "请核对登记的通道号",
                    channel, count, count - 1));
  }
  const auto& group = groups[order[static_cast<std::size_t>(channel)]];
  const OnvifStream* main = group.front();
  const OnvifStream* sub = group.front();
  // Widened to 64 bits before multiplying: 65536 by 65536 would come out as 0 in 32 bits.
  auto area = [](const OnvifStream* s) { return std::uint64_t{s->width} * s->height; };
  for (const OnvifStream* s : group) {
    // Strict comparisons keep the earlier stream on a tie, and a source with one stream gives the
    // same address for main and sub.
    if (area(s) > area(main)) main = s;
    if (area(s) < area(sub)) sub = s;
  }
  return std::pair{main->uri, sub->uri};
}

// Address and envelope are taken by value, so the coroutine owns them while it is suspended.
boost::asio::awaitable<std::expected<std::string, std::string>> onvif_soap_request(
    std::string url, std::string envelope, const IngestIo& io) {
  platform::http::PostRequest r;
  r.url = std::move(url);
  r.content_type = "application/soap+xml; charset=utf-8";
  r.body = std::move(envelope);
  r.time_limit = io.onvif_time_limit;
  r.body_limit = io.onvif_body_limit;
  auto res = co_await platform::http::post(std::move(r), *io.pool);
  using platform::http::Failure;
  if (!res) {
    const auto& e = res.error();
    if (e.failure == Failure::Setup) {
      co_return std::unexpected(soap_error("ONVIF 客户端初始化失败：" + e.text));
    }
    // An error that carries a status, or a body over the limit, means that something answered, so
    // the text does not claim that the device may be offline.
    if (e.failure == Failure::BodyTooLarge || e.status) {
      co_return std::unexpected(soap_error("ONVIF 响应读取失败：" + e.text));
    }
    co_return std::unexpected(soap_error("ONVIF 请求失败（设备可能不在线）：" + e.text));
  }
  if (res->status < 200 || res->status > 299) {
    co_return std::unexpected(
        fmt::format("ONVIF 设备返回了错误（HTTP {}）——请检查设备地址、账号密码与 ONVIF 是否已开启",
                    platform::http::status_text(res->status)));
  }
  co_return platform::to_valid_utf8(res->body);
}

boost::asio::awaitable<std::expected<std::size_t, std::string>> resolve_onvif_streams(
    const IngestSource& source, SourceAdapter& method, const IngestIo& io) {
  const auto base = onvif_base_url(source);
  if (!base) {
    co_return std::unexpected("这台相机没有可用的 ONVIF 地址（未填 NVR 地址/相机地址）");
  }
  std::string service = *base;
  while (service.ends_with('/')) service.pop_back();
  service += "/onvif/media_service";
  // Called anew for each request, so each one carries its own nonce and creation time. Without a
  // credential the request goes out with no security header.
  auto header = [&]() -> std::optional<std::string> {
    if (!source.credential) return std::nullopt;
    return wsse_username_token(*source.credential, io.clock->system_now());
  };
  const std::string profiles_envelope = soap_envelope(get_profiles_body(), header());
  // The requests run one after another and each has its own time limit, so a device with many
  // profiles can hold up the caller for several limits in a row.
  auto reply = co_await onvif_soap_request(service, profiles_envelope, io);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto profiles = parse_onvif_profiles(*reply);
  std::vector<OnvifStream> streams;
  for (const OnvifProfile& p : profiles) {
    const std::string envelope = soap_envelope(get_stream_uri_body(p.token), header());
    auto uri_reply = co_await onvif_soap_request(service, envelope, io);
    std::optional<std::string> uri;
    std::string error;
    if (!uri_reply) {
      error = std::move(uri_reply.error());
    } else if (uri = xml_element_text(*uri_reply, "Uri"); !uri) {
      error = "ONVIF 设备没有返回流地址";
    }
    if (!uri) {
      // One failed profile does not end the lookup. If all of them fail, the list stays empty and
      // the selection reports that the device returned no channel.
      lg().warn("vision onvif: profile {} 取流地址失败，跳过：{}", p.token, error);
      continue;
    }
    // The login is removed from the device's address before it is kept.
    streams.push_back(OnvifStream{p.token, p.name, strip_url_userinfo(*uri), p.encoding,
                                  p.source_token, p.width, p.height});
  }
  auto chosen = select_onvif_streams(streams, source.channel_no);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  // The cache is written only after a successful selection, so a failed lookup leaves earlier
  // entries as they were. True marks the main stream and false the sub stream.
  onvif_stream_cache_put(method, source.id, true, std::move(chosen->first));
  onvif_stream_cache_put(method, source.id, false, std::move(chosen->second));
  // Counts the streams with an address, not the video sources: one camera with two profiles gives
  // 2.
  co_return streams.size();
}

}  // namespace hub::vision
