/*
 * Loads the soaked hub from several threads and files what comes back in a shared Tally, guarded
 * by its own mutex. PrintSender runs one thread that sends a print job about once a second, links
 * the hub's job id to the job's place in the tally, and fills in the outcome when the completion
 * event arrives. WeightStreams runs three client threads that stream both scales, and a fourth
 * that writes readings into the pseudo-terminals behind them. Labels carry a marker, so
 * count_markers can later compare the printers' bytes with what the hub reported. Both classes end
 * through stop(), which joins their threads.
 */
#include "app/test/soak/soak_station.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <regex>

#include "app/test/soak/station_peer.hpp"
#include "core/platform/base64.hpp"
#include "testing/test_pdf.hpp"

namespace hub::soak {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Makes a new pseudo-terminal first and then points the fixed link at it, so the name leads to a
// live pair as soon as it exists. On the first plug there is no link to remove, which the error
// code lets pass.
void LinkedScale::plug() {
  std::lock_guard lock(mu_);
  pty_ = std::make_unique<hub::testing::PtyPair>();
  std::error_code ec;
  fs::remove(link_, ec);
  fs::create_symlink(pty_->slave_path(), link_, ec);
}

// Takes the name away before closing the pair. The lock keeps send() from polling or writing to a
// pair that is being destroyed.
void LinkedScale::unplug() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  fs::remove(link_, ec);
  pty_.reset();
}

bool LinkedScale::send(std::string_view frame) {
  std::lock_guard lock(mu_);
  if (!pty_) return false;
  // Nobody reads a scale whose streams all stopped: its buffer fills, and a write would wait
  // for good.
  pollfd out{pty_->master(), POLLOUT, 0};
  // The zero timeout makes poll answer at once, and POLLOUT is tested separately because poll also
  // returns 1 for a hang-up or an error. A reading that does not fit now is dropped and reported
  // as false, not kept for later.
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0 && pty_->send(frame);
}

std::string net_id(const hub::testing::FakePrinter& p) { return "net:" + p.address(); }

std::string label_with(const std::string& marker, std::size_t size) {
  std::string zpl = "^XA^FO20,20^FD" + marker + "^FS";
  // The filler sits between the marker and the closing ^XZ, so a label broken off inside it shows
  // its marker without an end. With the default size of 0 nothing is added.
  if (zpl.size() + 3 < size) zpl += "^FX" + std::string(size - zpl.size() - 6, 'x') + "^FS";
  return zpl + "^XZ";
}

void count_markers(const hub::testing::FakePrinter& p, std::map<std::string, int>& counts) {
  // Matches one capital letter and digits, as in "soak-L12"; the group leaves out the field
  // commands around the marker. Counts are added to the caller's map, so calls for several
  // printers sum up and a label printed twice reaches 2.
  static const std::regex marker("\\^FD(soak-[A-Z][0-9]+)\\^FS");
  for (const std::string& bytes : p.received()) {
    // Only whole labels count: the marker's field and the label's end.
    for (std::sregex_iterator it(bytes.begin(), bytes.end(), marker), end; it != end; ++it) {
      const auto tail = static_cast<std::size_t>(it->position(0) + it->length(0));
      if (bytes.find("^XZ", tail) != std::string::npos) ++counts[(*it)[1].str()];
    }
  }
}

PrintSender::PrintSender(std::uint16_t port, std::string token, Tally& tally,
                         StationDevices& devices)
    : port_(port),
      token_(std::move(token)),
      tally_(tally),
      devices_(devices),
      pdf_base64_(hub::platform::base64_encode(hub::testing::make_pdf(1, 288, 432))) {}

// The thread uses this object's members, so it has to be joined before they go.
PrintSender::~PrintSender() { stop(); }

void PrintSender::start() {
  thread_ = std::thread([this] { run(); });
}

void PrintSender::stop() {
  // The flag ends only the sending loop. The join then also waits while run() collects outstanding
  // outcomes, which can take more than half a minute.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void PrintSender::set_fault(std::string fault) {
  std::lock_guard lock(mu_);
  fault_ = std::move(fault);
}

void PrintSender::on_event(const json& event) {
  if (event.value("event", "") != "print.job_completed") return;
  const json& d = event["data"];
  // The tally's mutex guards by_job_id_ as well as the jobs. Completions of jobs this sender did
  // not file are ignored.
  std::lock_guard lock(tally_.mu);
  const auto it = by_job_id_.find(d.value("job_id", ""));
  if (it == by_job_id_.end()) return;
  tally_.jobs[it->second].outcome = d.value("ok", false) ? "ok" : "failed";
}

namespace {

// Sends one job and files it in the tally; the hub's job id, when it took it.
std::optional<std::string> send_job(StationPeer& peer, Tally& tally, SentJob job,
                                    const std::string& action, const json& params,
                                    std::map<std::string, std::size_t>& by_job_id) {
  std::size_t index;
  {
    // Filed before the call, so a job the hub never answers still counts as sent. The index is
    // kept, not a reference, because the vector may move its elements as it grows.
    std::lock_guard lock(tally.mu);
    index = tally.jobs.size();
    tally.jobs.push_back(job);
  }
  const auto reply = peer.call(action, params);
  // Without a reply nobody knows what became of the job, so its outcome stays empty; only an
  // explicit refusal is filed as failed.
  if (!reply || !reply->value("ok", false)) {
    if (reply) {
      std::lock_guard lock(tally.mu);
      tally.jobs[index].outcome = "failed";  // refused at once: reported failed
    }
    return std::nullopt;
  }
  const std::string id = (*reply)["data"].value("job_id", "");
  std::lock_guard lock(tally.mu);
  tally.jobs[index].acked = true;
  tally.jobs[index].job_id = id;
  by_job_id[id] = index;
  return id;
}

}  // namespace

void PrintSender::run() {
  StationPeer peer(port_, token_, [this](const json& e) { on_event(e); });
  auto next_send = std::chrono::steady_clock::now();
  while (!stopping_) {
    if (std::chrono::steady_clock::now() >= next_send) {
      // Counts from the planned time, not from now: after a call that took 3 s, the missed sends
      // follow one after another until the schedule is met again.
      next_send += 1s;
      const bool was = peer.connected();
      std::string fault;
      {
        std::lock_guard lock(mu_);
        fault = fault_;
      }
      hub::testing::FakePrinter* printer = next_ % 2 == 0 ? &devices_.label_a : &devices_.label_b;
      std::size_t size = 0;
      // Larger than what the socket buffers hold, so that the fault meets the label mid-way: a
      // raw port reads no reply, and a label already handed to the kernel counts as sent.
      if (!fault.empty()) size = 256 * 1024;
      if (fault == "reset") printer = &devices_.resetting;
      if (fault == "stall") printer = &devices_.stalled;
      // With both kinds on, ticks 5, 15, 25 and so on send a document and the others a label. With
      // labels off every tick sends a document, but none goes out during a fault, which concerns
      // only the label printers.
      const bool document = documents_ && fault.empty() && (!labels_ || next_ % 10 == 5);
      if (document) {
        send_job(peer, tally_, SentJob{"document", "", false, "", false, ""},
                 "printer.print_document",
                 {{"device_id", "spooler:office"}, {"data_base64", pdf_base64_}}, by_job_id_);
      } else if (labels_ || !fault.empty()) {
        SentJob job{"label", fmt::format("soak-L{}", next_), false, "", !fault.empty(), ""};
        const json params = {{"device_id", net_id(*printer)},
                             {"data", label_with(job.marker, size)}};
        send_job(peer, tally_, job, "printer.print", params, by_job_id_);
      }
      ++next_;
      // Counts a connection that was up before the send and down after it.
      if (was && !peer.connected()) ++reconnects_;
    }
    // A failed pump may return at once, so the sleep keeps the loop from spinning while the hub is
    // away.
    if (!peer.pump(200ms)) std::this_thread::sleep_for(200ms);
  }
  // The outcomes of the jobs still in hand, within their limits (a label's write is 15 s).
  const auto deadline = std::chrono::steady_clock::now() + 35s;
  while (std::chrono::steady_clock::now() < deadline && awaiting_outcomes() && peer.pump(200ms)) {
  }
}

// Looks only at acknowledged jobs, so refused or unanswered ones do not prolong the wait.
bool PrintSender::awaiting_outcomes() {
  std::lock_guard lock(tally_.mu);
  for (const auto& [id, index] : by_job_id_) {
    if (tally_.jobs[index].outcome.empty()) return true;
  }
  return false;
}

WeightStreams::WeightStreams(std::uint16_t port, std::string token, Tally& tally,
                             StationDevices& devices)
    : port_(port), token_(std::move(token)), tally_(tally), devices_(devices) {}

WeightStreams::~WeightStreams() { stop(); }

void WeightStreams::start() {
  {
    std::lock_guard lock(tally_.mu);
    // Sized before the threads start, since each client increments its own slot by index.
    tally_.weights_received.assign(3, 0);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    threads_.emplace_back([this, i] {
      StationPeer peer(port_, token_, [this, i](const json& e) {
        if (e.value("event", "") != "scale.weight") return;
        std::lock_guard lock(tally_.mu);
        ++tally_.weights_received[i];
      });
      bool streaming = false;
      while (!stopping_) {
        if (!streaming) {
          // A new connection (or a scale back from unplugging) starts its streams again.
          streaming = true;
          for (const char* id : {"scale-1", "scale-2"}) {
            auto r = peer.call("scale.stream.start", {{"device_id", id}});
            // Both scales are asked even when the first refuses, and one refusal makes the thread
            // ask for both again after half a second.
            streaming = streaming && r && r->value("ok", false);
          }
          if (!streaming) std::this_thread::sleep_for(500ms);
          continue;
        }
        if (!peer.pump(500ms)) {
          streaming = false;
          std::lock_guard lock(tally_.mu);
          ++tally_.weight_reconnects;
        }
      }
    });
  }
  // The scales' readings, five a second each.
  threads_.emplace_back([this] {
    long n = 0;
    while (!stopping_) {
      // Width 7 with zero padding gives "+0001.00kg" for n = 0 and "+0001.49kg" for n = 49, after
      // which the weight starts over at 1.00.
      const std::string frame = fmt::format("ST,GS,+{:07.2f}kg\r\n", 1.0 + (n % 50) * 0.01);
      for (auto& s : devices_.scales) {
        if (s->send(frame)) {
          std::lock_guard lock(tally_.mu);
          ++tally_.weights_sent;
        }
      }
      ++n;
      std::this_thread::sleep_for(200ms);
    }
  });
}

void WeightStreams::stop() {
  // The flag is not reset, so a stopped object cannot be started again; a second stop() finds no
  // threads left.
  stopping_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace hub::soak
