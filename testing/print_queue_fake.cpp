#include "testing/print_queue_fake.hpp"

#include <utility>

namespace hub::platform::print_queue {
namespace {

using State = FakeBackend::State;

constexpr int kKeptPixels = 4096;

class FakeDocumentHandle final : public Document {
 public:
  FakeDocumentHandle(std::shared_ptr<State> state, std::string queue, std::size_t index)
      : state_(std::move(state)), queue_(std::move(queue)), index_(index) {}
  ~FakeDocumentHandle() override {
    if (!ended_) abort();
  }

  std::expected<void, Error> start_page() override {
    std::function<void(int)> hook;
    int number = 0;
    {
      std::lock_guard lock(state_->mu);
      state_->calls.emplace_back("start_page");
      number = ++state_->pages_started;
      page_ = number;
      const FakeQueueSetup& q = setup();
      hook = q.on_start_page;
      if (q.fail_start_page == number) return std::unexpected(Error{"start page failed"});
    }
    if (hook) hook(number);
    return {};
  }

  std::expected<void, Error> draw_page(const Bitmap& page) override {
    std::lock_guard lock(state_->mu);
    state_->calls.emplace_back("draw");
    if (setup().fail_draw_page == page_) return std::unexpected(Error{"draw failed"});
    // As a real queue does.
    if (page.width > kMaxPageSide || page.height > kMaxPageSide) {
      return std::unexpected(Error{"the page image has no usable size"});
    }
    FakePage drawn{page.width, page.height, {}};
    if (page.width * page.height <= kKeptPixels) {
      drawn.pixels.assign(page.bgra, page.bgra + static_cast<std::size_t>(page.width) *
                                                     static_cast<std::size_t>(page.height) * 4);
    }
    state_->documents[index_].pages.push_back(std::move(drawn));
    return {};
  }

  std::expected<void, Error> end_page() override {
    std::lock_guard lock(state_->mu);
    state_->calls.emplace_back("end_page");
    if (setup().fail_end_page == page_) return std::unexpected(Error{"end page failed"});
    return {};
  }

  std::expected<void, Error> finish() override {
    std::lock_guard lock(state_->mu);
    state_->calls.emplace_back("finish");
    if (const auto& e = setup().finish_error) return std::unexpected(Error{*e});
    ended_ = true;
    state_->documents[index_].finished = true;
    return {};
  }

  void abort() override {
    std::lock_guard lock(state_->mu);
    state_->calls.emplace_back("abort");
    ended_ = true;
    state_->documents[index_].aborted = true;
  }

 private:
  const FakeQueueSetup& setup() const { return state_->queues.find(queue_)->second; }

  std::shared_ptr<State> state_;
  std::string queue_;
  std::size_t index_;
  int page_ = 0;
  bool ended_ = false;
};

class FakeContext final : public Context {
 public:
  FakeContext(std::shared_ptr<State> state, std::string queue, DeviceMode mode)
      : state_(std::move(state)), queue_(std::move(queue)), mode_(std::move(mode)) {}

  std::expected<std::unique_ptr<Document>, Error> start_document(std::string_view title) override {
    std::lock_guard lock(state_->mu);
    state_->calls.emplace_back("start_document");
    if (const auto& e = state_->queues.find(queue_)->second.start_document_error) {
      return std::unexpected(Error{*e});
    }
    state_->documents.push_back({queue_, std::string(title), mode_, {}, false, false});
    return std::make_unique<FakeDocumentHandle>(state_, queue_, state_->documents.size() - 1);
  }

 private:
  std::shared_ptr<State> state_;
  std::string queue_;
  DeviceMode mode_;
};

class FakeQueue final : public Queue {
 public:
  FakeQueue(std::shared_ptr<State> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}

  std::expected<DeviceMode, Error> read_device_mode() override {
    std::lock_guard lock(state_->mu);
    state_->calls.emplace_back("read");
    const FakeQueueSetup& q = setup();
    if (q.read_error) return std::unexpected(Error{*q.read_error});
    return q.mode;
  }

  std::expected<DeviceMode, Error> apply(const DeviceMode& base, const JobSettings& job) override {
    std::lock_guard lock(state_->mu);
    state_->calls.emplace_back("apply");
    state_->applied.push_back(job);
    const FakeQueueSetup& q = setup();
    if (q.apply_error) return std::unexpected(Error{*q.apply_error});
    DeviceMode mode = base;
    if (job.paper == Paper::A4) mode = {"iso_a4_210x297mm", 595.276, 841.89};
    if (job.paper == Paper::Letter) mode = {"na_letter_8.5x11in", 612, 792};
    mode.sides = job.sides;
    mode.copies = job.copies > q.max_copies ? 1 : job.copies;
    return mode;
  }

  std::expected<std::unique_ptr<Context>, Error> create_context(const DeviceMode& mode) override {
    std::lock_guard lock(state_->mu);
    state_->calls.emplace_back("context");
    if (const auto& e = setup().context_error) return std::unexpected(Error{*e});
    return std::make_unique<FakeContext>(state_, name_, mode);
  }

 private:
  const FakeQueueSetup& setup() const { return state_->queues.find(name_)->second; }

  std::shared_ptr<State> state_;
  std::string name_;
};

}  // namespace

void FakeBackend::add_queue(std::string name, FakeQueueSetup setup) {
  std::lock_guard lock(state_->mu);
  state_->queues.insert_or_assign(std::move(name), std::move(setup));
}

std::expected<std::unique_ptr<Queue>, Error> FakeBackend::open(std::string_view queue_name) {
  std::lock_guard lock(state_->mu);
  state_->calls.push_back("open " + std::string(queue_name));
  if (!state_->queues.contains(queue_name)) {
    return std::unexpected(Error{"no such queue: " + std::string(queue_name)});
  }
  return std::make_unique<FakeQueue>(state_, std::string(queue_name));
}

std::vector<std::string> FakeBackend::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<FakeDocument> FakeBackend::documents() const {
  std::lock_guard lock(state_->mu);
  return state_->documents;
}

std::vector<JobSettings> FakeBackend::applied() const {
  std::lock_guard lock(state_->mu);
  return state_->applied;
}

}  // namespace hub::platform::print_queue
