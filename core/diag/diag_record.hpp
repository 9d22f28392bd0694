#pragma once
// The diagnostics records on disk: one StoredDiagEvent per line of diag-queue.jsonl and the
// DiagStateFile of diag-state.json, in their JSON forms.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/record.hpp"

namespace hub::diag {

// The printer a diagnostic event concerns.
struct PrinterSnapshot {
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> connection;
  friend bool operator==(const PrinterSnapshot&, const PrinterSnapshot&) = default;
};

// One queued diagnostic event. Written (base::to_json_text) with absent optionals left out.
struct StoredDiagEvent {
  std::uint64_t seq = 0;
  std::string occurred_at;
  std::string level;
  std::string step;
  std::optional<std::string> error_code;
  std::string message;
  std::optional<std::string> device_id;
  std::optional<std::string> job_id;
  std::optional<PrinterSnapshot> printer;
  std::string hub_version;
  std::string brand;
  std::string os;
  friend bool operator==(const StoredDiagEvent&, const StoredDiagEvent&) = default;
};

// One daily counter row.
struct DiagDailyCounts {
  std::string date;  // local calendar date, "%Y-%m-%d"
  std::string device_key;
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const DiagDailyCounts&, const DiagDailyCounts&) = default;
};

// The whole of diag-state.json.
struct DiagStateFile {
  std::uint64_t next_seq = 0;
  std::vector<DiagDailyCounts> daily;
  friend bool operator==(const DiagStateFile&, const DiagStateFile&) = default;
};

const base::RecordDesc& describe(std::type_identity<PrinterSnapshot>);
const base::RecordDesc& describe(std::type_identity<StoredDiagEvent>);
const base::RecordDesc& describe(std::type_identity<DiagDailyCounts>);
const base::RecordDesc& describe(std::type_identity<DiagStateFile>);

// Strict readers of one complete JSON text.
std::expected<StoredDiagEvent, base::ReadError> deserialize_stored_diag_event(
    std::string_view text);
std::expected<PrinterSnapshot, base::ReadError> deserialize_printer_snapshot(std::string_view text);
std::expected<DiagStateFile, base::ReadError> deserialize_diag_state_file(std::string_view text);
std::expected<DiagDailyCounts, base::ReadError> deserialize_diag_daily_counts(
    std::string_view text);

}  // namespace hub::diag
