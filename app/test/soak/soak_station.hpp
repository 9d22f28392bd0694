#pragma once
// The station around the soaked hub: its printers, print queue, scales and the fake cloud,
// and the work sent to it at a steady rate from threads of its own.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/test/soak/soak_tally.hpp"
#include "app/test/soak/tcp_gate.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/fake_printer.hpp"
#include "testing/fake_realtime.hpp"
#include "testing/private_cupsd.hpp"
#include "testing/pty_pair.hpp"

namespace hub::soak {

// A serial scale on a pseudo-terminal behind a fixed link, so that it can be unplugged and
// come back under the same name.
class LinkedScale {
 public:
  explicit LinkedScale(std::filesystem::path link) : link_(std::move(link)) { plug(); }
  const std::filesystem::path& link() const { return link_; }
  void plug();
  void unplug();
  // One reading; false while unplugged.
  bool send(std::string_view frame);

 private:
  std::filesystem::path link_;
  std::mutex mu_;
  std::unique_ptr<hub::testing::PtyPair> pty_;
};

struct StationDevices {
  hub::testing::FakePrinter label_a;
  hub::testing::FakePrinter label_b;
  // Resets each connection after 16 bytes.
  hub::testing::FakePrinter resetting{hub::testing::FakePrinter::Script::close_early(16)};
  // Stops reading after 4 KiB with a small receive buffer.
  hub::testing::FakePrinter stalled{hub::testing::FakePrinter::Script::stall(4096, 4096)};
  hub::testing::PrivateCupsd cupsd;
  std::vector<std::unique_ptr<LinkedScale>> scales;
};

// Sends labels and documents over one connection at a steady rate until stopped.
class PrintSender {
 public:
  PrintSender(std::uint16_t port, std::string token, Tally& tally, StationDevices& devices);
  ~PrintSender();
  void start();
  // Stops sending and waits for the outcomes of the jobs in hand.
  void stop();
  // Labels go to the resetting or the stalled printer while set ("", "reset", "stall").
  void set_fault(std::string fault);
  // Which of the two kinds it sends (both unless told).
  void set_work(bool labels, bool documents) { labels_ = labels, documents_ = documents; }
  int reconnects() const { return reconnects_.load(); }

 private:
  void run();
  void on_event(const nlohmann::json& event);
  bool awaiting_outcomes();

  std::uint16_t port_;
  std::string token_;
  Tally& tally_;
  StationDevices& devices_;
  std::string pdf_base64_;
  std::mutex mu_;
  std::string fault_;
  std::map<std::string, std::size_t> by_job_id_;  // hub job id -> index in tally_.jobs
  std::atomic<bool> stopping_{false};
  std::atomic<int> reconnects_{0};
  long next_ = 0;
  bool labels_ = true, documents_ = true;
  std::thread thread_;
};

// Three connections streaming both scales, and the readings written to the scales.
class WeightStreams {
 public:
  WeightStreams(std::uint16_t port, std::string token, Tally& tally, StationDevices& devices);
  ~WeightStreams();
  void start();
  void stop();

 private:
  std::uint16_t port_;
  std::string token_;
  Tally& tally_;
  StationDevices& devices_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// The device id the hub knows a network printer by.
std::string net_id(const hub::testing::FakePrinter& p);
// A label carrying `marker`, padded to `size` bytes when larger.
std::string label_with(const std::string& marker, std::size_t size = 0);
// Every marker ("soak-...") in the bytes each printer received, counted.
void count_markers(const hub::testing::FakePrinter& p, std::map<std::string, int>& counts);

}  // namespace hub::soak
