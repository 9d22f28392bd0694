#include "app/commands/scale_preview.hpp"

#include <pthread.h>

#include <cmath>
#include <thread>
#include <utility>

namespace hub::commands {
namespace {

// Taken out under the lock, stopped outside it: a release may wait for the engine's lock.
void stop_entry(std::optional<ScalePreviewEntry> entry) {
  if (!entry) return;
  entry->stop->store(true, std::memory_order_seq_cst);
  entry->subscription = scale::ScaleSubscription();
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
    std::this_thread::sleep_for(period);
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
