#include "core/base/config_edit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace hub::base {
namespace {

// The first entry with the key, or nullptr; const when the list is.
template <typename List, typename Entry>
auto* first_with(List& list, std::string_view key, std::string Entry::*key_member) {
  auto it = std::ranges::find_if(list, [&](const Entry& e) { return e.*key_member == key; });
  return it == list.end() ? nullptr : &*it;
}

template <typename Entry>
bool remove_all(std::vector<Entry>& list, std::string_view key, std::string Entry::*key_member) {
  return std::erase_if(list, [&](const Entry& e) { return e.*key_member == key; }) > 0;
}

template <typename Entry>
void replace_or_append(std::vector<Entry>& list, Entry entry) {
  if (Entry* same = first_with(list, entry.device_id, &Entry::device_id)) {
    *same = std::move(entry);
  } else {
    list.push_back(std::move(entry));
  }
}

// The earliest printer carrying the flag keeps it; printers with another id lose it.
void keep_first_flag(std::vector<PrinterEntry>& printers, bool PrinterEntry::*flag) {
  auto holder = std::ranges::find_if(printers, [&](const PrinterEntry& p) { return p.*flag; });
  if (holder == printers.end()) return;
  const std::string& id = holder->device_id;
  for (auto& p : printers) {
    if (p.device_id != id) p.*flag = false;
  }
}

// Both credential lists share one implementation, chosen by the member they live in.
using SecretList = std::vector<RtspSecretEntry> HubConfig::*;
constexpr SecretList kCratescopeSecrets = &HubConfig::cratescope_rtsp_secrets;
constexpr SecretList kVisionSecrets = &HubConfig::vision_rtsp_secrets;

const RtspSecretEntry* find_secret(const HubConfig& config, SecretList list,
                                   std::string_view camera_id) {
  return first_with(config.*list, camera_id, &RtspSecretEntry::camera_id);
}

void set_secret(HubConfig& config, SecretList list, std::string_view camera_id,
                std::string username, Secret password) {
  auto& entries = config.*list;
  if (RtspSecretEntry* entry = first_with(entries, camera_id, &RtspSecretEntry::camera_id)) {
    entry->username = std::move(username);
    entry->password = std::move(password);
  } else {
    entries.push_back({std::string(camera_id), std::move(username), std::move(password)});
  }
}

bool clear_secret(HubConfig& config, SecretList list, std::string_view camera_id) {
  return remove_all(config.*list, camera_id, &RtspSecretEntry::camera_id);
}

}  // namespace

const PrinterEntry* find_printer(const HubConfig& config, std::string_view device_id) {
  return first_with(config.printers, device_id, &PrinterEntry::device_id);
}

PrinterEntry* find_printer(HubConfig& config, std::string_view device_id) {
  return first_with(config.printers, device_id, &PrinterEntry::device_id);
}

void upsert_printer(HubConfig& config, PrinterEntry entry) {
  replace_or_append(config.printers, std::move(entry));
  keep_first_flag(config.printers, &PrinterEntry::is_default);
  keep_first_flag(config.printers, &PrinterEntry::is_default_document);
}

bool remove_printer(HubConfig& config, std::string_view device_id) {
  return remove_all(config.printers, device_id, &PrinterEntry::device_id);
}

bool set_printer_kind(HubConfig& config, std::string_view device_id, std::string_view kind) {
  PrinterEntry* printer = find_printer(config, device_id);
  if (printer == nullptr) return false;
  if (printer->kind == kind) return true;
  // A default of one kind must not silently become the default of the other.
  printer->is_default = false;
  printer->is_default_document = false;
  printer->kind = std::string(kind);
  return true;
}

std::vector<PrinterEntry> prune_unselected_printers(HubConfig& config,
                                                    std::span<const std::string> keep_ids) {
  std::vector<std::string> doomed;
  for (const auto& p : config.printers) {
    if (std::ranges::find(keep_ids, p.device_id) == keep_ids.end()) doomed.push_back(p.device_id);
  }
  std::vector<PrinterEntry> removed;
  for (const auto& id : doomed) {
    const PrinterEntry* first = find_printer(config, id);
    if (first == nullptr) continue;  // a repeated id, already removed
    removed.push_back(*first);
    remove_all(config.printers, id, &PrinterEntry::device_id);
  }
  return removed;
}

void upsert_scale(HubConfig& config, ScaleEntry entry) {
  if (entry.is_default) {
    for (auto& s : config.scales) s.is_default = false;
  }
  replace_or_append(config.scales, std::move(entry));
}

bool remove_scale(HubConfig& config, std::string_view device_id) {
  return remove_all(config.scales, device_id, &ScaleEntry::device_id);
}

bool set_default_scale(HubConfig& config, std::string_view device_id) {
  if (first_with(config.scales, device_id, &ScaleEntry::device_id) == nullptr) return false;
  for (auto& s : config.scales) s.is_default = s.device_id == device_id;
  return true;
}

const RtspSecretEntry* find_cratescope_rtsp_secret(const HubConfig& config,
                                                   std::string_view camera_id) {
  return find_secret(config, kCratescopeSecrets, camera_id);
}

const RtspSecretEntry* find_vision_rtsp_secret(const HubConfig& config,
                                               std::string_view camera_id) {
  return find_secret(config, kVisionSecrets, camera_id);
}

bool has_cratescope_rtsp_secret(const HubConfig& config, std::string_view camera_id) {
  return find_secret(config, kCratescopeSecrets, camera_id) != nullptr;
}

bool has_vision_rtsp_secret(const HubConfig& config, std::string_view camera_id) {
  return find_secret(config, kVisionSecrets, camera_id) != nullptr;
}

void set_cratescope_rtsp_secret(HubConfig& config, std::string_view camera_id, std::string username,
                                Secret password) {
  set_secret(config, kCratescopeSecrets, camera_id, std::move(username), std::move(password));
}

void set_vision_rtsp_secret(HubConfig& config, std::string_view camera_id, std::string username,
                            Secret password) {
  set_secret(config, kVisionSecrets, camera_id, std::move(username), std::move(password));
}

bool clear_cratescope_rtsp_secret(HubConfig& config, std::string_view camera_id) {
  return clear_secret(config, kCratescopeSecrets, camera_id);
}

bool clear_vision_rtsp_secret(HubConfig& config, std::string_view camera_id) {
  return clear_secret(config, kVisionSecrets, camera_id);
}

PaperSize manual_paper_size(float w_in, float h_in) { return PaperSize{w_in, h_in, "manual"}; }

std::string paper_size_label(const PaperSize& paper) {
  return fmt::format("{}x{}", format_inches(paper.w_in), format_inches(paper.h_in));
}

std::string format_inches(float inches) {
  const float whole = std::trunc(inches);
  if (std::fabs(inches - whole) < 0.001f) {
    // Printed from the float itself: a cast to an integer type overflows for huge values.
    // Adding +0 turns -0 into 0, as an integer would print it.
    return fmt::format("{:.0f}", whole + 0.0f);
  }
  std::string text = fmt::format("{:.2f}", inches);
  while (text.ends_with('0')) text.pop_back();
  if (text.ends_with('.')) text.pop_back();
  return text;
}

}  // namespace hub::base
