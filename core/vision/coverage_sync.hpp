#pragma once
// The vision coverage and warehouse settings sync: after each camera pull, the warehouses'
// vision settings and the cameras' primary coverage bindings are pulled, one WorkerPlan per
// camera that is not disabled is handed to the worker reconcile, and the detection outbox is
// uploaded. Missing cloud tables only cost debug lines: the plans then use derived bindings.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/cloud/cloud_client.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/vision/camera_sync.hpp"
#include "core/vision/detect_runtime.hpp"
#include "core/vision/detect_worker.hpp"
#include "core/vision/worker_plan.hpp"

namespace hub::vision {

// Ids go to the cloud in runs of this many per request.
inline constexpr std::size_t kCoverageIdRun = 100;

using ReconcileWorkers = std::function<boost::asio::awaitable<void>(
    std::vector<WorkerPlan>, std::shared_ptr<DetectRuntime>)>;

struct CoverageEnv {
  std::shared_ptr<DetectRuntime> detect;
  ReconcileWorkers reconcile{};  // empty: reconcile_detect_workers
  // What the workers the reconcile starts reach outside themselves; null: the defaults, with
  // the clip step's file work inline on the worker's thread.
  std::shared_ptr<const WorkerEnv> workers;
};

// The string `id` of every row, in row order, empty ones and repeats included.
std::vector<std::string> collect_row_ids(const nlohmann::json& rows);
// The distinct non-empty string `warehouse_id`s, in order of first appearance.
std::vector<std::string> collect_row_warehouse_ids(const nlohmann::json& rows);

// One call, with the raw reply of the cycle's camera pull; never fails.
[[nodiscard]] boost::asio::awaitable<void> sync_vision_coverage(CoverageEnv env,
                                                                cloud::CloudClient client,
                                                                cloud::CloudContext ctx,
                                                                nlohmann::json cameras,
                                                                bool vision_enabled);

// The hook the camera sync calls at the end of each successful cycle.
CoverageSync coverage_sync(CoverageEnv env);

}  // namespace hub::vision
