#pragma once
// The vision event upload: one pass over the detection outbox that stores each event's key
// frames in object storage, upserts the event into `vision_events`, then drops the delivered
// entries (and their key-frame files) and marks the others delayed for the next pass.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/cloud_client.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/vision/detect_runtime.hpp"
#include "core/vision/detection_outbox.hpp"

namespace hub::vision {

// "vision/{organization}/{event}/{file}", each part percent-encoded as one path segment; an
// organization or event of "." or ".." is "unknown", so an object never lands elsewhere.
std::string vision_object_path(std::string_view organization_id, std::string_view event_id,
                               std::string_view file_name);

// One pass; never fails (failures are logged and the entries stay queued). The outbox lock is
// held only for the snapshot and the two updates, never across a request or a file read.
[[nodiscard]] boost::asio::awaitable<void> upload_vision_events(
    std::shared_ptr<DetectRuntime> runtime, cloud::CloudClient client, cloud::CloudContext ctx);

// Removes the entries of these ids from the live list, deletes the key-frame files no
// remaining entry names, and records the removal (outbox_commit).
[[nodiscard]] boost::asio::awaitable<void> outbox_remove_uploaded(DetectionOutbox& outbox,
                                                                  std::vector<std::string> ids);

// Raises `attempts` (saturating) and sets the payload's `delayed` of the entries of these ids,
// and rewrites outbox.jsonl (outbox_commit).
[[nodiscard]] boost::asio::awaitable<void> outbox_mark_failed(DetectionOutbox& outbox,
                                                              std::vector<std::string> ids);

}  // namespace hub::vision
