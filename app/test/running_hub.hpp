#pragma once
// The real ternvale-hub started as a child process with a private APPDATA/HOME and a free
// port, for the end-to-end tests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.hpp"
#include "core/rt/process.hpp"
#include "core/rt/runtime.hpp"
#include "testing/ca_store_launcher.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"
#include "testing/ws_client.hpp"

namespace hub::app::test {

using namespace std::chrono_literals;

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// VmRSS of the process in KiB; none when it cannot be read.
inline std::optional<long> resident_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// Polls until `pred` holds or 30 s pass.
template <typename Pred>
bool eventually(Pred pred) {
  return hub::testing::wait_until(std::move(pred), 30s, 20ms);
}

// One action of the app protocol with a paired token; a transport failure comes back as
// {"ok":false,"transport":…}.
inline nlohmann::json call_action(hub::testing::SimpleWsClient& client, const std::string& id,
                                  const std::string& action, const std::string& token,
                                  const nlohmann::json& params) {
  const nlohmann::json request = {
      {"id", id}, {"action", action}, {"token", token}, {"params", params}};
  auto reply = client.request(id, request.dump(), 20s);
  if (!reply) return {{"ok", false}, {"transport", reply.error()}};
  return nlohmann::json::parse(*reply);
}

// Recording from ffmpeg's test source at 160x120, 10 fps, into `dir`.
inline hub::base::CratescopeSection lavfi_recording(const std::filesystem::path& dir,
                                                    std::uint32_t segment_seconds) {
  hub::base::CratescopeSection s = hub::base::default_cratescope_section();
  s.enabled = true;
  s.source_type = "lavfi";
  s.width = 160;
  s.height = 120;
  s.fps = 10;
  s.segment_seconds = segment_seconds;
  s.segments_dir = dir.string();
  return s;
}

// The hub process under test: started with a private home and a free port.
struct RunningHub {
  hub::testing::TempHome home;
  std::uint16_t port = hub::testing::free_tcp_port();
  hub::rt::Runtime runtime{1, 1};
  std::optional<hub::rt::Process> process;
  std::filesystem::path config_path = home.appdata() / "TernvaleHub" / "config.toml";
  std::filesystem::path log_path = home.home() / ".ternvale-hub" / "hub.log";
  // More of the child's environment, set before start().
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Arguments after the program, set before start().
  std::vector<std::string> extra_args;
  // When set before start(), the hub runs with this PEM file as its system CA store (the
  // only way it may come to trust a test CA).
  std::optional<std::filesystem::path> trusted_ca_pem;
  // The program to start; the ternvale-hub of this build unless set before start().
  std::string program = HUB_EXECUTABLE;
  // The connection and token of start_paired().
  std::optional<hub::testing::SimpleWsClient> ws;
  std::string token;

  // Writes config.toml for start().
  void write_config(const hub::base::HubConfig& config) {
    std::filesystem::create_directories(config_path.parent_path());
    std::ofstream(config_path) << *hub::base::serialize_hub_config(config);
  }

  // Starts it and waits for the listening line, or for `until` in hub.log when given.
  ::testing::AssertionResult start(std::string until = {}) {
    hub::rt::ProcessOptions o;
    o.argv = trusted_ca_pem ? hub::testing::with_ca_store(*trusted_ca_pem, {program})
                            : std::vector<std::string>{program};
    o.argv.insert(o.argv.end(), extra_args.begin(), extra_args.end());
    o.env = {{"APPDATA", home.appdata().string()},
             {"HOME", home.home().string()},
             {"TERNVALE_WS_PORT", std::to_string(port)}};
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    auto p = hub::rt::Process::spawn(runtime.executor(), o);
    if (!p) return ::testing::AssertionFailure() << p.error().message;
    process.emplace(std::move(*p));
    const std::string line =
        until.empty() ? "WebSocket 服务已监听 127.0.0.1:" + std::to_string(port) : until;
    if (!eventually([&] { return read_all(log_path).find(line) != std::string::npos; })) {
      return ::testing::AssertionFailure() << read_all(log_path);
    }
    return ::testing::AssertionSuccess();
  }

  // Pairs with the code from config.toml and returns the token.
  std::string pair(hub::testing::SimpleWsClient& client) {
    auto config = hub::base::parse_hub_config_toml(read_all(config_path));
    if (!config) return {};
    auto reply = client.request("pair",
                                R"({"id":"pair","action":"hub.pair","params":{"code":")" +
                                    config->hub.pairing_code + R"("}})",
                                10s);
    if (!reply) return {};
    auto j = nlohmann::json::parse(*reply);
    return j["ok"].get<bool>() ? j["data"]["token"].get<std::string>() : std::string();
  }

  // start(), then one connection paired with the code from config.toml.
  ::testing::AssertionResult start_paired() {
    if (auto started = start(); !started) return started;
    auto c = hub::testing::SimpleWsClient::connect(port, 10s);
    if (!c) return ::testing::AssertionFailure() << c.error();
    ws.emplace(std::move(*c));
    token = pair(*ws);
    if (token.size() != 64) return ::testing::AssertionFailure() << "token '" << token << "'";
    return ::testing::AssertionSuccess();
  }

  ~RunningHub() {
    if (process && !process->exit_status()) runtime.block_on(process->stop(10s));
  }
};

// Opens `n` connections at once, makes one request on each and closes them all.
inline ::testing::AssertionResult connection_wave(RunningHub& hub, int n,
                                                  std::chrono::steady_clock::time_point deadline) {
  std::vector<hub::testing::SimpleWsClient> open;
  open.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "out of time at " << i;
    }
    auto c = hub::testing::SimpleWsClient::connect(hub.port, 10s);
    if (!c) return ::testing::AssertionFailure() << c.error();
    open.push_back(std::move(*c));
  }
  for (auto& c : open) {
    auto r = c.request("i", R"({"id":"i","action":"hub.info"})", 10s);
    if (!r) return ::testing::AssertionFailure() << r.error();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace hub::app::test
