#pragma once
// A recording print queue for tests: queues with a scripted device mode and scripted failures
// at any step, and a record of every call and every document with its pages.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/print_queue.hpp"

namespace hub::platform::print_queue {

struct FakeQueueSetup {
  // What read_device_mode gives.
  DeviceMode mode{"iso_a4_210x297mm", 595.276, 841.89, Sides::OneSided, 1};
  // A copy count above this comes back from apply as 1, like a driver that resets dmCopies.
  std::uint16_t max_copies = 999;
  // Failures by step; the text is the error's.
  std::optional<std::string> read_error;
  std::optional<std::string> apply_error;
  std::optional<std::string> context_error;
  std::optional<std::string> start_document_error;
  std::optional<std::string> finish_error;
  // The 1-based page (counted over the whole queue's life) whose step fails.
  std::optional<int> fail_start_page;
  std::optional<int> fail_draw_page;
  std::optional<int> fail_end_page;
  // Called at every start_page with its 1-based number over the queue's life.
  std::function<void(int)> on_start_page;
};

// One page as drawn; `pixels` holds the BGRA bytes of pages up to 4096 pixels.
struct FakePage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

struct FakeDocument {
  std::string queue;
  std::string title;
  DeviceMode mode;
  std::vector<FakePage> pages;
  bool finished = false;
  bool aborted = false;
};

class FakeBackend final : public Backend {
 public:
  void add_queue(std::string name, FakeQueueSetup setup = {});
  std::expected<std::unique_ptr<Queue>, Error> open(std::string_view queue_name) override;

  // "open NAME", "read", "apply", "context", "start_document", "start_page", "draw",
  // "end_page", "finish", "abort", in the order they happened.
  std::vector<std::string> calls() const;
  std::vector<FakeDocument> documents() const;
  // What apply was asked, in order.
  std::vector<JobSettings> applied() const;

  struct State;

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct FakeBackend::State {
  mutable std::mutex mu;
  std::map<std::string, FakeQueueSetup, std::less<>> queues;
  std::vector<std::string> calls;
  std::vector<FakeDocument> documents;
  std::vector<JobSettings> applied;
  int pages_started = 0;
};

}  // namespace hub::platform::print_queue
