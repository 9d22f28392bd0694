#include "app/commands/scale_preview.hpp"

#include <pthread.h>

#include <cmath>
#include <utility>

namespace hub::commands {
namespace {

// Taken out under the lock, stopped outside it: a release may wait for the engine's lock.
void stop_entry(std::optional<ScalePreviewEntry> entry) {
  if (!entry) return;
  entry->stop->store(true, std::memory_order_seq_cst);
  // The thread may be waiting on the scale's channel: let it see the flag now.
  if (entry->subscription) entry->subscription.receiver().wake_blocked();
  entry->subscription = scale::ScaleSubscription();
}

// Skips what the channel holds now, lags included.
void drain(rt::Receiver<scale::ScaleEvent>& events) {
  for (;;) {
    auto event = events.try_recv();
    if (!event && !std::holds_alternative<rt::Lagged>(event.error())) return;
  }
}

}  // namespace

PreviewKey preview_key(const std::optional<scale::ScaleReading>& reading,
                       const std::optional<std::string>& state) {
  PreviewKey key;
  key.state = state;
  if (reading) {
    key.has_reading = true;
    key.tenths = scale::scale_reading_key(reading->weight_g);
    key.stable = reading->stable;
  }
  return key;
}

nlohmann::json preview_payload(std::string_view device_id,
                               const std::optional<scale::ScaleReading>& reading,
                               const std::optional<std::string>& state) {
  nlohmann::json out = {{"device_id", device_id},
                        {"weight_g", nullptr},
                        {"unit", nullptr},
                        {"stable", nullptr},
                        {"state", nullptr}};
  if (reading) {
    if (std::isfinite(reading->weight_g)) out["weight_g"] = reading->weight_g;
    out["unit"] = reading->unit;
    out["stable"] = reading->stable;
  }
  if (state) out["state"] = *state;
  return out;
}

void run_scale_preview(std::shared_ptr<scale::ScaleRegistry> registry, std::string device_id,
                       rt::Receiver<scale::ScaleEvent> events,
                       std::shared_ptr<std::atomic<bool>> stop, EmitEvent emit,
                       std::chrono::milliseconds period) {
  std::optional<PreviewKey> last;
  while (!stop->load(std::memory_order_seq_cst)) {
    auto reading = scale::latest_scale_reading(*registry, device_id);
    auto state = scale::scale_status_text(*registry, device_id);
    PreviewKey key = preview_key(reading, state);
    if (key != last) {
      if (!emit || !emit(kScalePreviewEvent, preview_payload(device_id, reading, state))) return;
      last = std::move(key);
    }
    // The events only wake the thread: the session's latest values are what it shows. The
    // period only bounds how long a change that came without an event could go unseen.
    if (events.wait_for(period, *stop)) drain(events);
  }
}

void stop_scale_preview(ScalePreviews& previews, std::string_view device_id) {
  std::optional<ScalePreviewEntry> taken;
  {
    std::lock_guard lock(previews.mu);
    if (auto it = previews.entries.find(device_id); it != previews.entries.end()) {
      taken = std::move(it->second);
      previews.entries.erase(it);
    }
  }
  stop_entry(std::move(taken));
}

void put_scale_preview(ScalePreviews& previews, const std::string& device_id,
                       ScalePreviewEntry entry) {
  std::optional<ScalePreviewEntry> replaced;
  {
    std::lock_guard lock(previews.mu);
    auto [it, inserted] = previews.entries.try_emplace(device_id);
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(entry);
  }
  stop_entry(std::move(replaced));
}

}  // namespace hub::commands
