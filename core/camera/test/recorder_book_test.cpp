#include "core/camera/recorder_book.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace hub::vision {
namespace {

using namespace std::chrono_literals;

const BookInstant t0 = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 8h;
BookInstant at(std::chrono::milliseconds ms) { return t0 + ms; }
const std::string kKey = make_nvr_book_key("org-1", "nvr:10.0.0.5");

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

TEST(NvrBookQuorum, ExpectedCountsAndTheClusterWindow) {
  struct Offline {
    const char* camera;
    std::chrono::milliseconds at;
  };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> expected;
    std::vector<Offline> offline;
    bool quorum;
  };
  const Case cases[] = {
      {"4 cameras, 2 within 60 s", 4, {{"a", 0s}, {"b", 30s}}, true},
      {"4 cameras, 1 down", 4, {{"a", 0s}}, false},
      {"2 cameras, 1 down", 2, {{"a", 0s}}, true},
      {"3 cameras, 1 down", 3, {{"a", 0s}}, false},
      {"3 cameras, 2 down", 3, {{"a", 0s}, {"b", 5s}}, true},
      {"no count, 2 down", std::nullopt, {{"a", 0s}, {"b", 1s}}, false},
      {"no count, 3 down", std::nullopt, {{"a", 0s}, {"b", 1s}, {"c", 2s}}, true},
      {"count 1 is no count", 1, {{"a", 0s}}, false},
      {"second at 60.9 s counts", 4, {{"a", 0s}, {"b", 60900ms}}, true},
      {"second at 61 s does not", 4, {{"a", 0s}, {"b", 61s}}, false},
      {"90 s later does not count", 4, {{"a", 0s}, {"b", 90s}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NvrBook book;
    if (c.expected) set_nvr_camera_count(book, kKey, *c.expected);
    bool last = false;
    for (const auto& o : c.offline) last = nvr_camera_status(book, kKey, o.camera, true, at(o.at));
    EXPECT_EQ(last, c.quorum);
    EXPECT_EQ(recent_signal_quorum(book, kKey), c.quorum);
  }
}

TEST(NvrBookQuorum, ClusterStartMovesWhenTheFirstCameraReturns) {
  NvrBook book;
  set_nvr_camera_count(book, kKey, 4);
  EXPECT_FALSE(nvr_camera_status(book, kKey, "a", true, at(0s)));
  EXPECT_FALSE(nvr_camera_status(book, kKey, "b", true, at(90s)));
  EXPECT_FALSE(nvr_camera_status(book, kKey, "c", true, at(95s)));
  EXPECT_TRUE(nvr_camera_status(book, kKey, "a", false, at(100s)));
  EXPECT_EQ(book.cluster_start.at(kKey), at(90s));
  EXPECT_EQ(sorted(nvr_offline_members(book, kKey)), (std::vector<std::string>{"b", "c"}));
}

TEST(NvrBookQuorum, ClusterStartStaysWhileACameraOfTheFirstMinuteRemains) {
  NvrBook book;
  nvr_camera_status(book, kKey, "a", true, at(0s));
  nvr_camera_status(book, kKey, "b", true, at(60s));
  nvr_camera_status(book, kKey, "c", true, at(120s));
  nvr_camera_status(book, kKey, "a", false, at(130s));
  EXPECT_EQ(book.cluster_start.at(kKey), at(0s));
}

TEST(NvrBookMembers, RepeatedReportsKeepTheFirstInstantAndReturnLeavesTheBook) {
  NvrBook book;
  EXPECT_TRUE(nvr_offline_members(book, kKey).empty());
  nvr_camera_status(book, kKey, "a", true, at(0s));
  nvr_camera_status(book, kKey, "a", true, at(40s));
  EXPECT_EQ(book.offline_since.at(kKey).at("a"), at(0s));
  EXPECT_EQ(book.cluster_start.at(kKey), at(0s));
  EXPECT_FALSE(nvr_camera_status(book, kKey, "a", false, at(50s)));
  EXPECT_TRUE(nvr_offline_members(book, kKey).empty());
  EXPECT_FALSE(book.cluster_start.contains(kKey));
  // A new outage starts its own cluster.
  nvr_camera_status(book, kKey, "b", true, at(500s));
  EXPECT_EQ(book.cluster_start.at(kKey), at(500s));
}

TEST(NvrBookMembers, CountsArePerKeyAndReplaced) {
  NvrBook book;
  const std::string other = make_nvr_book_key("org-2", "nvr:10.0.0.5");
  EXPECT_EQ(kKey, "org-1|nvr:10.0.0.5");
  set_nvr_camera_count(book, kKey, 2);
  set_nvr_camera_count(book, kKey, 4);
  EXPECT_FALSE(nvr_camera_status(book, kKey, "a", true, at(0s)));
  EXPECT_FALSE(nvr_camera_status(book, other, "a", true, at(0s)));
  set_nvr_camera_count(book, other, 2);
  EXPECT_TRUE(recent_signal_quorum(book, other));
  EXPECT_FALSE(recent_signal_quorum(book, kKey));
}

TEST(NvrBookRemoval, GoneCameraLeavesEveryKey) {
  NvrBook book;
  const std::string k2 = make_nvr_book_key("org-1", "nvr:10.0.0.6");
  const std::string k3 = make_nvr_book_key("org-1", "nvr:10.0.0.7");
  nvr_camera_status(book, kKey, "gone", true, at(0s));
  nvr_camera_status(book, kKey, "late", true, at(90s));
  nvr_camera_status(book, k2, "gone", true, at(10s));
  nvr_camera_status(book, k3, "other", true, at(20s));
  EXPECT_EQ(remove_nvr_camera(book, "gone"), 2u);
  EXPECT_EQ(nvr_offline_members(book, kKey), std::vector<std::string>{"late"});
  EXPECT_EQ(book.cluster_start.at(kKey), at(90s));
  EXPECT_TRUE(nvr_offline_members(book, k2).empty());
  EXPECT_FALSE(book.cluster_start.contains(k2));
  EXPECT_EQ(nvr_offline_members(book, k3), std::vector<std::string>{"other"});
  EXPECT_EQ(book.cluster_start.at(k3), at(20s));
  EXPECT_EQ(remove_nvr_camera(book, "gone"), 0u);
}

}  // namespace
}  // namespace hub::vision
