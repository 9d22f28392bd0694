#pragma once
// The diagnostics API of the warehouse application, as routes of a FakeCloud: uploads are
// kept and acknowledged whole (unless a receipt is set), bundle answers are kept, and the
// pending bundle requests are served as set.
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "testing/fake_cloud.hpp"

namespace hub::testing {

class FakeDiagApi {
 public:
  // Plugs the routes into `cloud`, which must outlive this object's use.
  explicit FakeDiagApi(FakeCloud& cloud);

  // The upload bodies received, in order.
  std::vector<nlohmann::json> uploads() const;
  // The bundle answers received ({"bundle_upload": ...} or {"bundle_decline": ...}).
  std::vector<nlohmann::json> answers() const;
  // What GET ?pending=bundle_requests answers (an empty array at first).
  void set_pending(nlohmann::json reply);
  // Receipts of later uploads: this body in place of acknowledging everything sent.
  void set_receipt(std::optional<nlohmann::json> receipt);

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<nlohmann::json> uploads;
    std::vector<nlohmann::json> answers;
    nlohmann::json pending = nlohmann::json::array();
    std::optional<nlohmann::json> receipt;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace hub::testing
