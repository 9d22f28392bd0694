#pragma once
// An ONVIF device on plain HTTP of 127.0.0.1: media profiles with their stream addresses,
// its UTC time, and, when a credential is set, the WS-Security PasswordDigest recomputed from
// the nonce and Created it got (a wrong or missing token gets 401). Scripted answers, delays
// and the request log come from the FakeCloud underneath.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_cloud.hpp"

namespace hub::testing {

struct FakeOnvifProfile {
  std::string token{};
  std::string name{};
  std::string encoding = "H264";
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::string source_token{};
  // None: the GetStreamUri reply has no Uri.
  std::optional<std::string> uri{};
};

class FakeOnvifDevice {
 public:
  FakeOnvifDevice();

  // "127.0.0.1:port".
  std::string host() const;
  FakeCloud& http() { return http_; }

  void set_profiles(std::vector<FakeOnvifProfile> profiles);
  void require_credential(std::string username, std::string password);
  // The UTC date and time the device reports, as the six numbers of its reply.
  void set_utc(int year, int month, int day, int hour, int minute, int second);
  // The whole GetSystemDateAndTime reply body.
  void set_date_time_reply(std::string body);

  // Tokens whose digest matched, and requests refused for a bad or missing token.
  std::size_t tokens_accepted() const;
  std::size_t tokens_refused() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<FakeOnvifProfile> profiles;
    std::optional<std::pair<std::string, std::string>> credential;
    std::string date_time_reply;
    std::size_t accepted = 0;
    std::size_t refused = 0;
  };
  std::optional<FakeReply> answer(const FakeRequest& r);
  FakeCloud http_{FakeCloudOptions{.plain_http = true}};
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace hub::testing
