/*
 * Runs the scale commands against pseudo-terminals that play serial scales and a fake HID backend,
 * from registration and discovery to single reads and live previews. A preview takes readings from
 * the scale's session on its own thread and hands them to the event callback, here an EventLog
 * that tests wait on. Previews share a map of entries and a count of running threads, and the two
 * can differ for a while: an entry is replaced or dropped first and its thread ends shortly after.
 * Tests therefore poll the count and do not read it just once.
 */
#include "app/commands/scale_commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "app/commands/scale_preview.hpp"
#include "app/commands/test/bridge_fixture.hpp"
#include "core/base/config_file.hpp"
#include "core/scale/test/scale_fixture.hpp"
#include "testing/file_size_limit.hpp"
#include "testing/hid_fake.hpp"
#include "testing/pty_pair.hpp"

namespace hub::commands::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::scale::test::hid_entry;
using hub::scale::test::serial_entry;
using hub::testing::PtyPair;
using nlohmann::json;

// What the shell's event channel was given.
class EventLog {
 public:
  // The callback keeps a pointer to this log, so the log must outlive the preview threads that
  // call it. It returns false once fail() was called, and such an event is not recorded.
  EmitEvent fn() {
    return [this](std::string_view name, const json& payload) {
      std::lock_guard lock(mu_);
      if (failing_) return false;
      events_.push_back({std::string(name), payload});
      cv_.notify_all();
      return true;
    };
  }
  void fail() {
    std::lock_guard lock(mu_);
    failing_ = true;
  }
  // Waits for the n-th payload (1-based).
  std::optional<json> wait(std::size_t n, std::chrono::milliseconds limit = 5s) {
    // Waits on the total count, so an event that arrived before the call is found at once. Returns
    // nullopt when the limit passes; n must be at least 1 because the index is n - 1.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return events_.size() >= n; })) return std::nullopt;
    EXPECT_EQ(events_[n - 1].first, "scale-preview");
    return events_[n - 1].second;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  // Guards failing_ and events_, which preview threads and the test thread both use.
  std::mutex mu_;
  std::condition_variable cv_;
  bool failing_ = false;
  std::vector<std::pair<std::string, json>> events_;
};

struct ScaleCommands : BridgeFixture {
  ScaleCommands() {
    // The service is handed over as a plain pointer to a member, so it is valid only as long as
    // this fixture.
    services.scales = &scales;
    services.emit_event = events.fn();
    // A short turn lets the tests see several preview rounds within a fraction of a second.
    services.preview_period = 20ms;
  }
  // This body runs before the members are destroyed, so the preview threads get the chance to end
  // while events and scales still exist. The wait is limited to 200 x 10 ms = 2 s, so a stuck
  // thread can't hang the run.
  ~ScaleCommands() override {
    {
      // The inner braces give the lock back before the wait, so a thread that needs it in order to
      // finish is not held up.
      std::lock_guard lock(services.previews->mu);
      services.previews->entries.clear();
    }
    // Every preview thread sees its flag within a turn.
    for (int i = 0; i < 200 && services.previews->running->load() > 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // Replaces the live list without saving it, so a config file that exists later was written by a
  // command.
  void set_scales(std::vector<base::ScaleEntry> list) {
    config.write_blocking()->scales = std::move(list);
  }
  std::vector<base::ScaleEntry> live() { return config.read_blocking()->scales; }
  // Wraps an entry in the argument object that the register and probe commands share.
  static std::string entry_arg(const base::ScaleEntry& e) {
    return json({{"entry", base::to_json_value(e)}}).dump();
  }
  // The session's count of previews' subscriptions: entries in the map.
  std::size_t preview_entries() {
    std::lock_guard lock(services.previews->mu);
    return services.previews->entries.size();
  }

  ws::EventBus bus;
  std::shared_ptr<platform::hid::FakeBackend> hid = std::make_shared<platform::hid::FakeBackend>();
  // Declared after bus and hid because it is built from them: members are created in this order
  // and destroyed in reverse, so the service goes before what it refers to.
  scale::ScaleService scales{config, bus, runtime.blocking_pool(), hid};
  EventLog events;
};

TEST_F(ScaleCommands, RegistrationChecksIdNameAndPort) {
  struct Case {
    std::string entry;
    std::string error;  // empty: stored
  };
  const Case cases[] = {
      {R"({"device_id":"  ","name":"n","port":"p"})", "秤的标识和名称不能为空"},
      {R"({"device_id":"d","name":"","port":"p"})", "秤的标识和名称不能为空"},
      {R"({"device_id":"d","name":"\u3000","port":"p"})", "秤的标识和名称不能为空"},
      {R"({"device_id":"h","name":"n","port":"","family":"HID"})", "串口秤必须选一个串口"},
      {R"({"device_id":"s","name":"n","port":" "})", "串口秤必须选一个串口"},
      {R"({"device_id":"h","name":"n","port":"","family":"hid"})", ""},
      {R"({"device_id":" s ","name":"n ","port":"/dev/ttyUSB0"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto r = call("cmd_register_scale", R"({"entry":)" + c.entry + "}");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      EXPECT_EQ(r, std::unexpected(c.error));
    }
  }
  // Two of the seven rows are accepted, and the refused ones must leave nothing behind.
  ASSERT_EQ(live().size(), 2u);
  EXPECT_EQ(live()[1].device_id, " s ") << "stored untrimmed";
  // The row named no baud rate, so this is the default.
  EXPECT_EQ(live()[1].baud, 9600u);
  EXPECT_EQ(base::load_hub_config()->scales, live());
  auto listed = call("cmd_list_configured_scales");
  ASSERT_TRUE(listed);
  // A hint that was not given is left out of the listing and is not sent as null.
  EXPECT_FALSE((*listed)[0].contains("unit_hint"));
}

TEST_F(ScaleCommands, ReplacementAndDefaultsKeepOneDefaultAndThePlace) {
  auto a = serial_entry("a", "/dev/a");
  a.is_default = true;
  set_scales({a, serial_entry("b", "/dev/b"), serial_entry("c", "/dev/c")});
  // Same id, new port: the entry is replaced at its index, and its default flag takes the flag
  // away from a.
  auto b = serial_entry("b", "/dev/b2");
  b.is_default = true;
  ASSERT_TRUE(call("cmd_register_scale", entry_arg(b)));
  EXPECT_EQ(live()[1].port, "/dev/b2");
  EXPECT_FALSE(live()[0].is_default);
  // Registering the default scale again without the flag leaves no default at all; no other scale
  // is promoted in its place.
  b.is_default = false;
  ASSERT_TRUE(call("cmd_register_scale", entry_arg(b)));
  for (const auto& e : live()) EXPECT_FALSE(e.is_default) << e.device_id;

  ASSERT_TRUE(call("cmd_set_default_scale", R"({"deviceId":"c"})"));
  EXPECT_TRUE(live()[2].is_default);
  // Deleting the file first turns its return into proof of a save, even though the unknown id
  // changes nothing. The same is done for the removal below.
  fs::remove(base::config_file_path());
  // An unknown id is accepted without an error, and c keeps its default flag.
  ASSERT_TRUE(call("cmd_set_default_scale", R"({"deviceId":"zz"})"));
  EXPECT_TRUE(live()[2].is_default);
  EXPECT_TRUE(fs::exists(base::config_file_path())) << "saved although nothing changed";
  fs::remove(base::config_file_path());
  ASSERT_TRUE(call("cmd_remove_scale", R"({"deviceId":"zz"})"));
  EXPECT_TRUE(fs::exists(base::config_file_path()));
  ASSERT_TRUE(call("cmd_remove_scale", R"({"deviceId":"a"})"));
  EXPECT_EQ(live().size(), 2u);

  // A save without the limit succeeds first, so the failure that follows is due to the limit.
  ASSERT_TRUE(base::save_hub_config(*config.read_blocking()));
  hub::testing::FileSizeLimit no_room(16);
  auto failed = call("cmd_remove_scale", R"({"deviceId":"b"})");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("写入配置失败: ")) << failed.error();
  // Only c is left: b is gone from the live list although the caller was told that the write
  // failed.
  EXPECT_EQ(live().size(), 1u) << "the change stays live";
}

TEST_F(ScaleCommands, PresetsEndWithTheFreeAsciiOne) {
  auto r = call("cmd_list_scale_presets");
  ASSERT_TRUE(r);
  // Compares the whole object, so a field added to the presets has to be added here as well.
  EXPECT_EQ(r->back(), json({{"code", "custom_ascii"},
                             {"name_key", "scale.proto.custom_ascii"},
                             {"baud", 9600},
                             {"data_bits", 8},
                             {"parity", "none"},
                             {"stop_bits", 1},
                             {"poll", false}}));
  EXPECT_GT(r->size(), 1u);
}

TEST_F(ScaleCommands, DiscoveryListsHidScalesBeforeSerialPorts) {
  hid->add_device(hub::scale::test::hid_scale_info("/dev/hidraw7", "SN1"));
  auto r = call("cmd_discover_scales");
  ASSERT_TRUE(r);
  ASSERT_GE(r->size(), 1u);
  EXPECT_EQ((*r)[0]["device_id"], "scale:SN1");
  EXPECT_EQ((*r)[0]["family"], "hid");
  // The machine running the test may have serial ports of its own, so their number is left open
  // and only the order of the families is checked.
  for (std::size_t i = 1; i < r->size(); ++i) EXPECT_EQ((*r)[i]["family"], "serial");
  EXPECT_EQ(call("cmd_read_scale_weight", R"({"deviceId":"scale:none"})").error(),
            "找不到该电子秤（可能已被拔出），请重新插拔后点重新搜索");
}

TEST_F(ScaleCommands, TestAndProbeReadsGoThroughTheEngine) {
  EXPECT_EQ(call("cmd_scale_test_read", R"({"deviceId":"s1"})").error(),
            "找不到这台电子秤，请先添加这台秤");
  PtyPair pty;
  set_scales({serial_entry("s1", pty.slave_path())});
  ReplySink sink;
  // Sent without waiting for the answer, because the read replies only once a weight arrives and
  // the test has to supply that weight afterwards.
  route_ui_call(services, UiCall{"cmd_scale_test_read", ui_args_from_json(R"({"deviceId":"s1"})"),
                                 sink.fn()});
  // Waits up to one second for the port to be open, so that the line below reaches a session that
  // is already listening.
  for (int i = 0; i < 100 && !scales.is_open("s1"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(pty.send("ST,GS,+0002.50kg\r\n"));
  // The weight is converted to grams, 2.50 kg to 2500, while the unit stays the one the scale
  // sent. ST at the start of the line means a stable reading.
  EXPECT_EQ(sink.one(), json({{"weight_g", 2500.0}, {"unit", "kg"}, {"stable", true}}));
  for (int i = 0; i < 100 && scales.is_open("s1"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(scales.is_open("s1")) << "the read's session closes with it";

  // An open session answers a probe with its own settings.
  ASSERT_TRUE(call("cmd_start_scale_preview", R"({"deviceId":"s1"})"));
  ASSERT_TRUE(pty.send("ST,GS,+0001.00kg\r\n"));
  // Neither the port nor the protocol here could work. The probe succeeds because its id matches
  // the session that the preview keeps open.
  auto probe = serial_entry("s1", "/nonexistent/port", "bogus");
  auto probed = call("cmd_scale_probe_read", entry_arg(probe));
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_EQ((*probed)["weight_g"], 1000.0);
  // No session is open for s9, so its own settings are used and the unknown protocol is refused.
  auto other = call("cmd_scale_probe_read", entry_arg(serial_entry("s9", "/x", "bogus")));
  EXPECT_EQ(other.error(), "这台秤的协议设置无法识别（bogus），请在 Hub 里重新选择协议");
}

// ---------------------------------------------------------------- live previews

TEST_F(ScaleCommands, PreviewSendsOnlyWhatThePageWouldShowDifferently) {
  PtyPair pty;
  set_scales({serial_entry("s1", pty.slave_path())});
  ASSERT_TRUE(call("cmd_start_scale_preview", R"({"deviceId":"s1"})"));
  // The first event comes before the scale has sent anything: every field but the id is null, so
  // the page can tell no reading from a weight of 0.
  auto first = events.wait(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, json({{"device_id", "s1"},
                          {"weight_g", nullptr},
                          {"unit", nullptr},
                          {"stable", nullptr},
                          {"state", nullptr}}));
  // 0.10004 kg is 100.04 g. The payload carries the full value; rounding to a tenth only decides
  // whether an event is sent.
  ASSERT_TRUE(pty.send("ST,GS,+0.10004kg\r\n"));
  auto second = events.wait(2);
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ((*second)["weight_g"].get<double>(), 100.04);
  EXPECT_EQ((*second)["unit"], "kg");
  EXPECT_EQ((*second)["stable"], true);
  ASSERT_TRUE(pty.send("ST,GS,+0.10001kg\r\n"));  // the same tenth of a gram
  // 100.04 and 100.01 both round to 100.0, while 100.06 rounds to 100.1. Had the line before this
  // one caused an event, it would be the third and the weight check below would fail.
  ASSERT_TRUE(pty.send("ST,GS,+0.10006kg\r\n"));  // the next one
  auto third = events.wait(3);
  ASSERT_TRUE(third);
  EXPECT_DOUBLE_EQ((*third)["weight_g"].get<double>(), 100.06);
  // The weight is unchanged, so the event is due to the stable flag alone.
  ASSERT_TRUE(pty.send("US,GS,+0.10006kg\r\n"));  // unstable
  auto fourth = events.wait(4);
  ASSERT_TRUE(fourth);
  EXPECT_EQ((*fourth)["stable"], false);
  // 100 ms is about five turns of 20 ms, enough for a needless repeat to show up in the count.
  std::this_thread::sleep_for(100ms);  // several turns on a steady scale
  EXPECT_EQ(events.count(), 4u);

  EXPECT_TRUE(call("cmd_stop_scale_preview", R"({"deviceId":"s1"})"));
  for (int i = 0; i < 100 && scales.is_open("s1"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(scales.is_open("s1")) << "the only user stopped: the session closes";
  // Stopping a preview that is no longer running succeeds too, so the page need not keep track.
  EXPECT_TRUE(call("cmd_stop_scale_preview", R"({"deviceId":"s1"})"));
}

// With a period no test waits out, only the scale's reading can wake a preview, and only its
// stop (or its replacement) can end it.
TEST_F(ScaleCommands, PreviewWakesOnAReadingAndEndsOnItsStop) {
  services.preview_period = std::chrono::hours(1);
  // Polls for up to 5 s and returns the last count seen, so a failed comparison prints the real
  // number.
  const auto wait_running = [&](int n) {
    for (int i = 0; i < 500 && services.previews->running->load() != n; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return services.previews->running->load();
  };
  PtyPair pty;
  set_scales({serial_entry("s1", pty.slave_path())});
  ASSERT_TRUE(call("cmd_start_scale_preview", R"({"deviceId":"s1"})"));
  ASSERT_TRUE(events.wait(1));
  ASSERT_TRUE(pty.send("ST,GS,+0001.00kg\r\n"));
  auto reading = events.wait(2);
  ASSERT_TRUE(reading) << "the reading did not wake the preview";
  EXPECT_EQ((*reading)["weight_g"], 1000.0);

  // Starting again for the same scale replaces the preview. The old thread must be woken for that,
  // as its own turn would last an hour.
  ASSERT_TRUE(call("cmd_start_scale_preview", R"({"deviceId":"s1"})"));
  EXPECT_EQ(wait_running(1), 1) << "the replaced preview ends at once";
  // What was already sent is remembered per preview and not per scale, so the new one repeats the
  // current reading and a page that has just opened is not left blank.
  auto restarted = events.wait(3);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(*restarted, *reading) << "a new preview sends what it sees first";
  ASSERT_TRUE(pty.send("US,GS,+0001.00kg\r\n"));
  auto unstable = events.wait(4);
  ASSERT_TRUE(unstable) << "the new preview wakes on the scale's readings too";
  EXPECT_EQ((*unstable)["stable"], false);

  EXPECT_TRUE(call("cmd_stop_scale_preview", R"({"deviceId":"s1"})"));
  EXPECT_EQ(wait_running(0), 0) << "the stop woke the waiting thread";
  // One empty event, one reading, one repeat after the restart and one unstable reading; the stop
  // itself sends nothing.
  EXPECT_EQ(events.count(), 4u);
}

TEST(PreviewKey, TenthsStableAndStateDecide) {
  using R = scale::ScaleReading;
  // Leaves out the state by default, so most lines below compare readings alone.
  const auto key = [](std::optional<R> r, std::optional<std::string> s = std::nullopt) {
    return preview_key(r, s);
  };
  EXPECT_EQ(key(R{100.04, "g", true}), key(R{100.01, "g", true}));
  EXPECT_NE(key(R{100.04, "g", true}), key(R{100.06, "g", true}));
  EXPECT_NE(key(R{100.0, "g", true}), key(R{100.0, "g", false}));
  EXPECT_EQ(key(R{100.0, "g", true}), key(R{100.0, "kg", true})) << "the unit is not shown apart";
  // No reading at all must differ from an unstable 0 g, or the first real zero would never be
  // sent.
  EXPECT_NE(key(std::nullopt), key(R{0.0, "g", false}));
  EXPECT_NE(key(R{1.0, "g", true}, "ready"), key(R{1.0, "g", true}, "overload"));
  EXPECT_NE(key(std::nullopt, "ready"), key(std::nullopt));
  // A weight that is not a number gets the same key as 0, but the payload below sends it as null,
  // since JSON has no such number.
  EXPECT_EQ(key(R{std::nan(""), "g", true}), key(R{0.0, "g", true}));
  const json nan_payload = preview_payload("d", R{std::nan(""), "g", true}, "overload");
  EXPECT_EQ(nan_payload, json({{"device_id", "d"},
                               {"weight_g", nullptr},
                               {"unit", "g"},
                               {"stable", true},
                               {"state", "overload"}}));
}

TEST_F(ScaleCommands, TwoStartsLeaveOneEntryAndOneThread) {
  PtyPair pty;
  set_scales({serial_entry("s1", pty.slave_path())});
  ASSERT_TRUE(call("cmd_start_scale_preview", R"({"deviceId":"s1"})"));
  ASSERT_TRUE(call("cmd_start_scale_preview", R"({"deviceId":"s1"})"));
  EXPECT_EQ(preview_entries(), 1u);
  // The replaced thread may need a moment to notice, so the count can be 2 for a short time. The
  // map already holds one entry when the second start returns.
  for (int i = 0; i < 100 && services.previews->running->load() > 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(services.previews->running->load(), 1);
  EXPECT_TRUE(scales.is_open("s1")) << "the session stayed open across the switch";
  EXPECT_EQ(call("cmd_start_scale_preview", R"({"deviceId":"nope"})").error(),
            "找不到这台电子秤，请先添加这台秤");
}

TEST_F(ScaleCommands, AFifthScaleIsRefusedAndTheFourGoOn) {
  // Five working ports for a limit of four, so the fifth refusal can't be blamed on a port that
  // fails to open.
  PtyPair ptys[5];
  std::vector<base::ScaleEntry> list;
  for (int i = 0; i < 5; ++i)
    list.push_back(serial_entry("s" + std::to_string(i), ptys[i].slave_path()));
  set_scales(list);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(call("cmd_start_scale_preview", json({{"deviceId", list[i].device_id}}).dump()));
  }
  EXPECT_EQ(call("cmd_start_scale_preview", R"({"deviceId":"s4"})").error(),
            "同时使用的电子秤已达上限（4 台），请先关掉不用的秤");
  // Single reads count against the same limit as previews, because a read also needs a session.
  EXPECT_EQ(call("cmd_scale_test_read", R"({"deviceId":"s4"})").error(),
            "同时使用的电子秤已达上限（4 台），请先关掉不用的秤");
  // The refused start must not leave an entry behind.
  EXPECT_EQ(preview_entries(), 4u);
  ASSERT_TRUE(ptys[0].send("ST,GS,+0003.00kg\r\n"));
  // A read on a scale that is already open joins its session, so it works even with all four
  // places taken.
  auto r = call("cmd_scale_test_read", R"({"deviceId":"s0"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["weight_g"], 3000.0);
}

TEST_F(ScaleCommands, AFailedEmitEndsTheThreadButKeepsTheSession) {
  PtyPair pty;
  set_scales({serial_entry("s1", pty.slave_path())});
  // Set before the start, so the very first event is refused and the thread ends on it.
  events.fail();
  ASSERT_TRUE(call("cmd_start_scale_preview", R"({"deviceId":"s1"})"));
  for (int i = 0; i < 100 && services.previews->running->load() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(services.previews->running->load(), 0);
  // The entry stays in the map and holds the session open, so a stop is still needed to close it.
  EXPECT_EQ(preview_entries(), 1u);
  EXPECT_TRUE(scales.is_open("s1"));
}

TEST(PreviewThreadName, IsCutToFifteenBytes) {
  // The prefix has 14 bytes, so the full name would have 16 and loses its last one. Linux allows
  // 15 bytes plus the closing zero for a thread name.
  EXPECT_EQ(scale::os_thread_name(std::string(kScalePreviewThreadPrefix) + "s1"),
            "scale-preview-s");
  // The character takes three bytes in UTF-8 and just one would fit. It is dropped whole, leaving
  // 14 bytes and no broken character at the end.
  EXPECT_EQ(scale::os_thread_name("scale-preview-秤"), "scale-preview-");
}

}  // namespace
}  // namespace hub::commands::test
