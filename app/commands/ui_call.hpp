#pragma once
// One call of a UI command from the page and its single reply.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/commands/scale_preview.hpp"
#include "core/base/config.hpp"
#include "core/base/config_store.hpp"
#include "core/base/host_info.hpp"
#include "core/base/json_record.hpp"
#include "core/base/value.hpp"
#include "core/diag/bundle_request.hpp"
#include "core/diag/diag_upload.hpp"
#include "core/platform/fs.hpp"
#include "core/print/print_tasks.hpp"
#include "core/recording/cratescope_state.hpp"
#include "core/recording/recorder.hpp"
#include "core/recording/storage_report.hpp"
#include "core/scale/scale_service.hpp"
#include "core/update/self_check.hpp"
#include "core/update/updater_service.hpp"
#include "core/ws/service.hpp"

namespace hub::commands {

// A success value: a generic JSON value (null for nothing, written with sorted keys), or a
// record or list of records already written directly (keys in field order, 32-bit floats in
// their own shortest form), sent as it stands.
struct UiValue {
  UiValue(nlohmann::json v = nullptr) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  static UiValue written(std::string json_text) {
    UiValue out;
    out.text = std::move(json_text);
    return out;
  }
  nlohmann::json value;
  std::optional<std::string> text;  // when set, sent in place of `value`
  friend bool operator==(const UiValue&, const UiValue&) = default;
};

// A success value or the failure text the page shows.
using UiReply = std::expected<UiValue, std::string>;

// A record, or a list of records, as the page receives it: written directly.
template <typename T>
UiValue record_value(const T& records) {
  return UiValue::written(base::to_json_text(records));
}

// An object built member by member, sent in the order it was built.
UiValue ordered_value(const nlohmann::ordered_json& v);

// What the page receives for one reply: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string page_reply_text(const UiReply& reply);

// The page sent its arguments as raw bytes instead of JSON.
struct BytesPayload {};
using UiArgs = std::variant<base::Value, BytesPayload>;

struct UiCall {
  std::string command;
  UiArgs args;
  // Takes exactly one reply; may be called on any thread.
  std::function<void(UiReply)> reply;
};

// The managed objects the commands ask for (the hub's services in place of one state object).
// Saves config.toml: null, or the save's own error text ("写入配置失败: ..."); the change stays
// live either way.
UiReply saved_or_error(const base::HubConfig& config);

struct UiServices {
  base::ConfigStore& config;
  std::function<ws::WsStatus()> ws_status;
  std::function<std::vector<diag::DiagBundleRequest>()> bundle_requests;
  // What the answer to a bundle request is sent with; none: that command is off.
  std::function<diag::DiagLink()> diag_link = {};
  // Where asynchronous commands run (the shell's own runtime) and its pool for blocking work.
  boost::asio::any_io_executor async_executor;
  boost::asio::thread_pool& blocking_pool;
  std::function<base::HostInfo()> collect_host_info = [] { return base::collect_host_info(); };
  // A body that died: message and where (log_panic in the running hub).
  std::function<void(std::string_view, std::string_view)> report_panic;
  // The updater service and what its self-check reads; none: the update commands are off.
  std::shared_ptr<update::UpdaterService> updater = nullptr;
  update::HealthEnv updater_health = {};
  // Printing and discovery (the hub's print tasks); none: those commands are off.
  std::function<print::PrintTaskEnv()> print_env = {};
  // The test page's limits, from the start of the print call to its end.
  std::chrono::milliseconds label_test_limit = std::chrono::seconds(25);
  std::chrono::milliseconds document_test_limit = std::chrono::seconds(120);
  // The scale engine; none: the reading and preview commands are off.
  scale::ScaleService* scales = nullptr;
  std::shared_ptr<ScalePreviews> previews = std::make_shared<ScalePreviews>();
  // The shell's event channel to the page; none: previews end at their first event.
  EmitEvent emit_event = {};
  std::chrono::milliseconds preview_period = kScalePreviewPeriod;
  // The recorder's shared state and what lists its cameras; none: the state command is off.
  std::shared_ptr<recording::CratescopeState> cratescope = nullptr;
  std::shared_ptr<recording::RecorderEnv> recorder_env = nullptr;
  recording::FreeSpaceFn free_space = platform::volume_free_bytes;
  // Opens a folder in the desktop's file manager; looked up on PATH.
  std::string folder_opener = "xdg-open";
};

}  // namespace hub::commands
