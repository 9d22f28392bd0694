/*
 * Checks the printer commands in three groups: edits to the configured printer list, test pages
 * sent to fake printers or a private cupsd, and the count of queued cloud jobs that a paper change
 * would leave unfit. Commands are called by name with JSON arguments, and the outcome is read from
 * the reply, the live config, the saved file and the log. The list fixture is the base of the
 * other two, so all three groups fill the config the same way. Printers, status, queues and time
 * limits must be set before the call that depends on them.
 */
#include "app/commands/printer_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/commands/test/bridge_fixture.hpp"
#include "core/base/config_edit.hpp"
#include "core/base/config_file.hpp"
#include "core/platform/print_queue.hpp"
#include "core/platform/usb.hpp"
#include "core/print/doc_temp.hpp"
#include "core/print/test/print_fixture.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/fake_printer.hpp"
#include "testing/file_size_limit.hpp"
#include "testing/log_capture.hpp"
#include "testing/print_queue_fake.hpp"
#include "testing/private_cupsd.hpp"
#include "testing/usb_fake.hpp"

namespace hub::commands::test {
namespace {

namespace fs = std::filesystem;
using hub::testing::LogCapture;
using nlohmann::json;

// Kind first: most cases here differ by kind.
base::PrinterEntry printer(std::string id, std::string name, std::string kind,
                           std::string connection = "network", std::string address = "") {
  // The order changes on the way: kind is third here and last in the shared helper.
  return print::test::printer_entry(std::move(id), std::move(name), std::move(connection),
                                    std::move(address), std::move(kind));
}

struct PrinterCommands : BridgeFixture {
  // Replaces the whole list in memory and writes nothing to disk. A config file that appears later
  // in a test therefore comes from a command, which the checks on the file's existence rely on.
  void configure(std::vector<base::PrinterEntry> printers) {
    config.write_blocking()->printers = std::move(printers);
  }
  std::vector<base::PrinterEntry> live() { return config.read_blocking()->printers; }
  // The reference points into the cached copy and lasts until the next live_at call, which
  // replaces that copy. Copy the entry when it has to outlive another call. An index past the end
  // throws.
  const base::PrinterEntry& live_at(std::size_t i) {
    cached = live();
    return cached.at(i);
  }
  std::vector<base::PrinterEntry> cached;
  base::HubConfig saved() { return *base::load_hub_config(); }
  // Returns an empty string on success and the error text otherwise. Without a kind the key is
  // left out of the arguments, so the command has to choose one from the name.
  std::string reg(const std::string& id, const std::string& name, bool is_default,
                  std::optional<std::string> kind = std::nullopt) {
    json args = {{"deviceId", id}, {"name", name}, {"isDefault", is_default}};
    if (kind) args["kind"] = *kind;
    auto r = call("cmd_register_printer", args.dump());
    return r ? "" : r.error();
  }
};

TEST_F(PrinterCommands, AnOverlongNameIsRefusedAndNothingIsStored) {
  // 1 << 20 is 1,048,576 characters, far over the limit of 256.
  EXPECT_EQ(reg("net:10.0.0.9:9100", std::string(1 << 20, 'N'), false),
            "invalid args `name` for command `cmd_register_printer`: name 过长：最多 256 个字符");
  EXPECT_TRUE(live().empty());
  EXPECT_FALSE(std::filesystem::exists(base::config_file_path()));
}

TEST_F(PrinterCommands, RegistrationDerivesConnectionAndAddressFromTheId) {
  struct Case {
    std::string id;
    std::string connection;  // empty: refused
    std::string address;
  };
  // Prefixes are matched in lower case only, so "USB:1234" is refused. A bare "usb:" is accepted
  // with an empty address, while "spoo" is no complete prefix. Ids that start with "cups:" are
  // refused with a text of their own, whether or not a name follows.
  const Case cases[] = {
      {"net:192.168.1.50:9100", "network", "192.168.1.50:9100"},
      {"spooler:Office Laser", "spooler", "Office Laser"},
      {"cups:Office", "", ""},
      {"usb:", "usb", ""},
      {"usb:0a5f:0x1", "usb", "0a5f:0x1"},
      {"USB:1234", "", ""},
      {"abc", "", ""},
      {"spoo", "", ""},
      {"cups:", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string error = reg(c.id, "P", false, "label");
    if (c.connection.empty()) {
      EXPECT_EQ(error, c.id.starts_with("cups:")
                           ? std::string(kCupsIdText)
                           : "device_id 格式须为 usb:…、net:ip:port 或 spooler:打印机名");
      continue;
    }
    ASSERT_EQ(error, "");
    const auto* p = base::find_printer(*config.read_blocking(), c.id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->connection, c.connection);
    EXPECT_EQ(p->address, c.address);
  }
  // Four of the nine rows name a connection: one net, one spooler and two usb. The refused rows
  // must have added nothing.
  EXPECT_EQ(live().size(), 4u);
  EXPECT_EQ(saved().printers, live());
}

TEST_F(PrinterCommands, ThePageGetsPrintersInFieldOrderWithTheirOwnFloats) {
  auto a4 = printer("net:a", "A4", "document", "network", "10.0.0.9:9100");
  // 8.27 has no exact float; widened to double it would print as about 8.27000046. The expected
  // text holds 8.27, so the float must be written with its own shortest digits.
  a4.paper = base::manual_paper_size(8.27f, 11.69f);
  auto bare = printer("usb:1", "Bare", "label", "usb", "1");
  bare.paper.reset();
  bare.is_default = true;
  configure({a4, bare});
  // Compared as text because parsing would lose the two things under test, the order of the keys
  // and the digits of the numbers. An unset model is written as null, while an unset paper is left
  // out, as the second printer shows.
  const std::string listed =
      R"({"ok":true,"value":[{"device_id":"net:a","name":"A4","model":null,"connection":"network",)"
      R"("address":"10.0.0.9:9100","is_default":false,"paper":{"w_in":8.27,"h_in":11.69,)"
      R"("source":"manual"},"is_default_document":false,"kind":"document"},)"
      R"({"device_id":"usb:1","name":"Bare","model":null,"connection":"usb","address":"1",)"
      R"("is_default":true,"is_default_document":false,"kind":"label"}]})";
  EXPECT_EQ(call_text("cmd_list_configured_printers"), listed);
  // A width the page typed comes back as typed.
  const std::string changed =
      call_text("cmd_set_printer_paper", R"({"deviceId":"usb:1","wIn":2.3,"hIn":1.2})");
  EXPECT_NE(changed.find(R"("paper":{"w_in":2.3,"h_in":1.2,"source":"manual"})"), std::string::npos)
      << changed;
}

TEST_F(PrinterCommands, NewPrintersGetTheirKindsPaper) {
  struct Case {
    std::optional<std::string> kind;
    std::string name;
    std::string stored_kind;
    float w, h;
  };
  // Label kinds start with 4 x 6 paper and documents with 8.5 x 11. "Label" is stored as typed and
  // also gets 4 x 6. Without a kind the name decides: "Zebra ZD421" becomes a label printer and
  // "HP LaserJet" a document printer.
  const Case cases[] = {
      {"document", "A", "document", 8.5f, 11.0f},
      {"label", "B", "label", 4.0f, 6.0f},
      {"Label", "C", "Label", 4.0f, 6.0f},
      {std::nullopt, "Zebra ZD421", "label", 4.0f, 6.0f},
      {std::nullopt, "HP LaserJet", "document", 8.5f, 11.0f},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a new id, since registering a known id again would keep the paper it already
    // has.
    const std::string id = "net:h" + std::to_string(n++);
    ASSERT_EQ(reg(id, c.name, false, c.kind), "");
    const auto p = *base::find_printer(*config.read_blocking(), id);
    EXPECT_EQ(p.kind, c.stored_kind);
    ASSERT_TRUE(p.paper);
    EXPECT_EQ(*p.paper, base::manual_paper_size(c.w, c.h));
    EXPECT_FALSE(p.model);
  }
}

TEST_F(PrinterCommands, ReRegistrationKeepsPaperPlaceAndDocumentDefault) {
  auto known = printer("net:a", "Old", "document");
  known.model = "M1";
  known.paper = base::manual_paper_size(5, 7);
  known.is_default_document = true;
  auto first = printer("net:first", "First", "label");
  first.is_default = true;
  // The known printer sits in the middle, so an update that moved it to the front or the end would
  // be noticed at index 1.
  configure({first, known, printer("net:z", "Z", "label")});

  // Name, kind and default flag all differ from the stored entry. The name and kind are taken over
  // and the model "M1" is dropped, but the 5 x 7 paper stays.
  ASSERT_EQ(reg("net:a", "New", true, "label"), "");
  const auto p = live_at(1);
  EXPECT_EQ(p.name, "New");
  EXPECT_EQ(p.kind, "label");
  EXPECT_EQ(p.paper, base::manual_paper_size(5, 7));
  EXPECT_TRUE(p.is_default_document) << "registration clears no flag";
  EXPECT_FALSE(p.model);
  EXPECT_FALSE(p.is_default) << "the earlier label default keeps the flag";
  EXPECT_TRUE(live_at(0).is_default);
  EXPECT_EQ(live().size(), 3u);
}

TEST_F(PrinterCommands, KindChangesAreCheckedAndClearTheFlagsOnlyWhenTheKindChanges) {
  auto doc = printer("net:d", "Doc", "document");
  doc.is_default_document = true;
  doc.paper = base::manual_paper_size(8.5, 11);
  auto lab = printer("net:l", "Lab", "label");
  lab.is_default = true;
  configure({doc, lab});
  LogCapture log_lines("ternvale_lumarok");

  EXPECT_EQ(call("cmd_set_printer_kind", R"({"deviceId":"net:d","kind":"Label"})").error(),
            "打印机类型只许是 label 或 document，收到：Label");
  EXPECT_EQ(call("cmd_set_printer_kind", R"({"deviceId":"x","kind":"label"})").error(),
            "找不到该打印机的本地配置");
  // Both refusals must leave the disk untouched. This also sets up the next step, where the file's
  // appearance proves that setting the same kind saves.
  EXPECT_FALSE(fs::exists(base::config_file_path()));

  auto same = call("cmd_set_printer_kind", R"({"deviceId":"net:l","kind":"label"})");
  ASSERT_TRUE(same);
  EXPECT_TRUE(live_at(1).is_default);
  EXPECT_TRUE(fs::exists(base::config_file_path())) << "saved although nothing changed";

  // Here the kind really changes, so the document default is dropped. The paper is kept even
  // though 8.5 x 11 is not the size a new label printer gets.
  auto changed = call("cmd_set_printer_kind", R"({"deviceId":"net:d","kind":"label"})");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)[0]["kind"], "label");
  EXPECT_FALSE(live_at(0).is_default_document);
  EXPECT_EQ(live_at(0).paper, base::manual_paper_size(8.5, 11));
  EXPECT_EQ(log_lines.count("已改打印机类型：Doc（net:d）→ label"), 1u);
}

TEST_F(PrinterCommands, PaperIsSetWithinBoundsOrClearedInPairs) {
  configure({printer("net:a", "Zebra", "label")});
  LogCapture log_lines("ternvale_lumarok");
  struct Case {
    std::string args;
    std::string error;  // empty: accepted
  };
  const std::string bounds = "纸张尺寸不对：宽和高都要在 0 到 48 英寸之间。";
  // The rows run in order on one printer. 48 is allowed and 48.01 is not, and 0 is refused. A
  // width without a height is an error whether the other key is absent or null. The last row
  // clears both, so the printer must end without paper.
  const Case cases[] = {
      {R"("wIn":48,"hIn":48)", ""},
      {R"("wIn":48.01,"hIn":4)", bounds},
      {R"("wIn":0,"hIn":4)", bounds},
      {R"("wIn":-1,"hIn":4)", bounds},
      {R"("hIn":4)", "宽和高要一起填，或一起清空。"},
      {R"("wIn":4,"hIn":null)", "宽和高要一起填，或一起清空。"},
      {R"("wIn":4,"hIn":6)", ""},
      {R"("wIn":null,"hIn":null)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The row holds only the size keys; they are spliced into the object after the device id.
    auto r = call("cmd_set_printer_paper", R"({"deviceId":"net:a",)" + c.args + "}");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_FALSE(live_at(0).paper);
  // Three accepted rows give three lines in the same order, and refused sizes log nothing. Whole
  // numbers are printed without decimals, as in 48x48.
  EXPECT_EQ(log_lines.lines_with("已切换「Zebra」当前装纸："),
            (std::vector<std::string>{"info 已切换「Zebra」当前装纸：48x48",
                                      "info 已切换「Zebra」当前装纸：4x6",
                                      "info 已切换「Zebra」当前装纸：未声明"}));
  EXPECT_EQ(call("cmd_set_printer_paper", R"({"deviceId":"net:b","wIn":4,"hIn":6})").error(),
            "找不到该打印机的本地配置");
}

TEST_F(PrinterCommands, DefaultsFollowTheKindExactly) {
  auto a = printer("net:a", "A", "label");
  a.is_default = true;
  configure({a, printer("net:b", "B", "label"), printer("net:c", "C", "Label"),
             printer("net:d", "D", "document")});
  // Setting B must also take the flag from A, so that one label default remains.
  auto r = call("cmd_set_default_label_printer", R"({"deviceId":"net:b"})");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0]["is_default"], false);
  EXPECT_EQ((*r)[1]["is_default"], true);
  // "Label" with a capital equals neither "label" nor "document", so both default commands refuse
  // C.
  EXPECT_EQ(call("cmd_set_default_label_printer", R"({"deviceId":"net:c"})").error(),
            "「C」是普通打印机，不能设为默认标签打印机");
  EXPECT_EQ(call("cmd_set_default_document_printer", R"({"deviceId":"net:c"})").error(),
            "「C」是标签打印机，不能设为默认普通打印机");
  ASSERT_TRUE(call("cmd_set_default_document_printer", R"({"deviceId":"net:d"})"));
  EXPECT_TRUE(live_at(3).is_default_document);
  EXPECT_EQ(saved().printers, live());

  // B holds the label default at this point, so its removal leaves the list without one.
  auto removed = call("cmd_remove_printer", R"({"deviceId":"net:b"})");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->size(), 3u);
  for (const auto& p : live()) EXPECT_FALSE(p.is_default) << "no printer takes over the flag";
  EXPECT_EQ(call("cmd_remove_printer", R"({"deviceId":"net:b"})").error(),
            "找不到该打印机的本地配置");
}

TEST_F(PrinterCommands, PruneRemovesWhatIsNotKeptAndSavesOnlyThen) {
  configure({printer("net:a", "A", "label"), printer("net:b", "B", "label"),
             printer("net:c", "C", "document")});
  LogCapture log_lines("ternvale_lumarok");
  // The unknown id "net:x" in the keep list is ignored. The reply lists the names of the removed
  // printers, not their ids.
  EXPECT_EQ(call("cmd_prune_unselected_printers", R"({"keepIds":["net:c","net:a","net:x"]})"),
            json({"B"}));
  EXPECT_EQ(saved().printers.size(), 2u);
  // Deletes the file saved by the first prune, so a save by the second one would be visible.
  fs::remove(base::config_file_path());
  EXPECT_EQ(call("cmd_prune_unselected_printers", R"({"keepIds":["net:a","net:c"]})"),
            json::array());
  EXPECT_FALSE(fs::exists(base::config_file_path())) << "nothing removed, nothing saved";
  // An empty keep list is valid and removes every printer.
  EXPECT_EQ(call("cmd_prune_unselected_printers", R"({"keepIds":[]})"), json({"A", "C"}));
  EXPECT_TRUE(live().empty());
  // One line per removed printer: B from the first call, then A and C from the last.
  EXPECT_EQ(log_lines.count("向导替换收口：已移除未勾选打印机「"), 3u);
}

TEST_F(PrinterCommands, AFailedSaveFailsTheCommandButKeepsTheChange) {
  configure({printer("net:a", "A", "label")});
  // Puts a good file on disk first, so the test can show that the failed write leaves it as it
  // was.
  ASSERT_TRUE(base::save_hub_config(*config.read_blocking()));
  const auto before = saved();
  LogCapture log_lines("ternvale_lumarok");
  {
    // Too little room for the config, so the save fails. The limit is confined to this block and
    // is gone before the checks that follow.
    hub::testing::FileSizeLimit no_room(16);
    auto r = call("cmd_remove_printer", R"({"deviceId":"net:a"})");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("写入配置失败: ")) << r.error();
  }
  // Memory and disk now disagree: the live list is empty while the file still has the printer.
  EXPECT_EQ(call("cmd_list_configured_printers"), json::array());
  EXPECT_EQ(saved(), before);
  EXPECT_EQ(log_lines.count("已移除打印机"), 0u) << "logged only after a save";
}

TEST(TestLabel, NameIsCleanedOfCommandCharactersBeforeTheCut) {
  struct Case {
    std::string name;
    std::string printed;
  };
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "标";
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "标";
  // In ZPL a caret or tilde starts a command, so both are dropped, as are control characters. The
  // cut counts characters, not bytes: forty of these take 120 bytes in UTF-8. Cleaning must come
  // first. Three carets, forty characters and an "x" make 44, which cleaning brings to 41 and the
  // cut to 40. Cutting first would leave only 37.
  const Case cases[] = {
      {"Zebra ^FD hack", "Zebra FD hack"},
      {"Zebra ~JA~PS", "Zebra JAPS"},
      {"a\nb\tc\x7f", "abc"},
      {fifty, forty},
      {"^^^" + forty + "x", forty},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(test_label_name(c.name), c.printed) << c.name;
}

TEST(TestLabel, TemplateIsFilledInOrder) {
  // The caret in the name must not reach the label, where "^X" would be read as the start of a
  // command. The last field shows the connection, not the address.
  auto p = printer("usb:1", "Zebra ^X", "label", "usb");
  EXPECT_EQ(test_label_zpl(p, "2025-03-07 14:05"),
            "^XA^CI28^FO40,40^A0N,48,48^FDKelvra Hub Test^FS^FO40,110^A0N,32,32^FDZebra X^FS^"
            "FO40,160^A0N,28,28^FD2025-03-07 14:05^FS^FO40,210^A0N,28,28^FDConnection: usb^FS^XZ");
}

// The test page over the hub's print tasks, on loopback printers and a private cupsd.
struct TestPrint : PrinterCommands {
  TestPrint() {
    // The environment is built when a command asks for it, not here. It reads queues at that
    // moment, so a test can replace the queues after the fixture is set up.
    services.print_env = [this] {
      print::PrintTaskEnv env{runtime.blocking_pool(),
                              std::make_shared<platform::usb::FakeBackend>()};
      env.queues = queues;
      env.engine_folder = HUB_PDF_ENGINE_DIR;
      env.wind_down_limit = std::chrono::milliseconds(200);
      return env;
    };
    ::setenv("TZ", "UTC", 1);
    // A temp folder of this test's own: tests in other processes write test PDFs too.
    const fs::path runtime_dir = home.root() / "run";
    fs::create_directories(runtime_dir);
    // Leaves access to the owner alone (0700), which the XDG rules require of a runtime directory.
    fs::permissions(runtime_dir, fs::perms::owner_all);
    home.env().set("XDG_RUNTIME_DIR", runtime_dir.string());
  }
  // No socket exists at this path, so a test that sets no queues of its own cannot reach a cupsd
  // running on the machine.
  std::shared_ptr<platform::print_queue::Backend> queues =
      platform::print_queue::cups_backend("/nonexistent/cups.sock");
  // Finds test documents by their file name prefix. The list is also empty when the temp folder
  // cannot be obtained.
  std::vector<fs::path> test_docs() {
    std::vector<fs::path> out;
    auto dir = print::document_temp_dir();
    if (!dir) return out;
    for (const auto& e : fs::directory_iterator(*dir)) {
      if (e.path().filename().string().starts_with("ternvale-hub-test-doc-")) out.push_back(e);
    }
    return out;
  }
};

TEST_F(TestPrint, ServiceStateIsCheckedBeforeTheLookup) {
  // The id is unknown in every row, so the text shows which check came first. Failed and the two
  // port states answer with their own message, while Starting and Running go on to the lookup and
  // fail there.
  const std::pair<ws::WsStatus, std::string> cases[] = {
      {ws::WsStatus::Failed, "打印服务没有启动成功。请从托盘菜单退出 Lumarok 后重新打开再试。"},
      {ws::WsStatus::PortInUseOther,
       "本地打印端口（18443）被其他程序占用，打印服务没有启动。请重启电脑后先打开 Lumarok 再试。"},
      {ws::WsStatus::PortInUseOwn,
       "Lumarok 已经有一个正在运行了（可能是开机自动启动的）。请关掉这个窗口、用正在运行的那个；"
       "或者从托盘菜单退出它之后再试。"},
      {ws::WsStatus::Starting, "找不到该打印机的本地配置"},
      {ws::WsStatus::Running, "找不到该打印机的本地配置"},
  };
  for (const auto& [s, text] : cases) {
    status = s;
    EXPECT_EQ(call("cmd_test_print", R"({"deviceId":"net:nowhere"})").error(), text);
  }
}

TEST_F(TestPrint, LabelReachesAnAcceptingPrinterByteExact) {
  hub::testing::FakePrinter fake;
  // "Document" with a capital is not the exact kind "document", so this printer gets the ZPL label
  // instead of a PDF.
  configure({printer("net:p", "Zebra ^FD hack", "Document", "network", fake.address())});
  LogCapture log_lines("ternvale_lumarok");
  auto r = call("cmd_test_print", R"({"deviceId":"net:p"})");
  ASSERT_TRUE(r) << r.error();
  // Waits until the sender has finished, so that the bytes compared below are complete.
  fake.wait_client_ends(1);
  const std::string got = fake.received().at(0);
  // The first 16 characters run to the minute, as in "2025-03-07 14:05". Their width is fixed and
  // the largest unit comes first, so comparing the texts also compares the times.
  const std::string time = log::format_local_time(std::chrono::system_clock::now()).substr(0, 16);
  const std::string head =
      "^XA^CI28^FO40,40^A0N,48,48^FDKelvra Hub Test^FS^FO40,110^A0N,32,32^FDZebra FD hack^FS^"
      "FO40,160^A0N,28,28^FD";
  ASSERT_TRUE(got.starts_with(head)) << got;
  EXPECT_EQ(got.substr(head.size() + 16), "^FS^FO40,210^A0N,28,28^FDConnection: network^FS^XZ");
  // The minute may have turned between the print and this check.
  EXPECT_LE(got.substr(head.size(), 16), time);
  // The log keeps the name as configured, with its caret; only the printed label has it cleaned.
  EXPECT_EQ(log_lines.lines_with("测试打印"),
            (std::vector<std::string>{"info 测试打印 → 「Zebra ^FD hack」",
                                      "info 测试打印「Zebra ^FD hack」已发送"}));
}

TEST_F(TestPrint, SilentPrinterIsAbandonedAtTheLimit) {
  hub::testing::SilentHost silent;
  configure({printer("net:p", "Slow", "label", "network", silent.address())});
  // Lowered to 300 ms to keep the test short. The 25s in the expected log line is fixed wording
  // and does not follow this value.
  services.label_test_limit = std::chrono::milliseconds(300);
  LogCapture log_lines("ternvale_lumarok");
  const auto start = std::chrono::steady_clock::now();
  auto r = call("cmd_test_print", R"({"deviceId":"net:p"})");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "打印机半天没反应，已停止等待。请检查打印机电源和 USB 连接线；还不行就完全退出 "
            "Lumarok 再重新打开。");
  // Five seconds leaves slack for a slow machine yet stays far below the 25 seconds named in the
  // log.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(log_lines.count("error 测试打印「Slow」超时（25s 无响应）"), 1u);
}

TEST_F(TestPrint, RefusedConnectionGivesTheCodedText) {
  hub::testing::RefusedPort refused;
  configure({printer("net:p", "Gone", "label", "network", refused.address()),
             printer("spooler:q", "Queue", "label", "spooler", "q")});
  LogCapture log_lines("ternvale_lumarok");
  auto r = call("cmd_test_print", R"({"deviceId":"net:p"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("[PRINTER_OFFLINE] ")) << r.error();
  EXPECT_EQ(log_lines.count("error 测试打印「Gone」失败: [PRINTER_OFFLINE] "), 1u);
  // This printer uses the fixture's default queues, whose socket does not exist. Only the opening
  // bracket is checked, so any coded error will do.
  auto spooled = call("cmd_test_print", R"({"deviceId":"spooler:q"})");
  ASSERT_FALSE(spooled);
  EXPECT_TRUE(spooled.error().starts_with("[")) << spooled.error();
}

TEST_F(TestPrint, DocumentGoesThroughAPrivateTempFileThatIsRemoved) {
  configure({printer("usb:1", "Usb Doc", "document", "usb", "1")});
  auto usb = call("cmd_test_print", R"({"deviceId":"usb:1"})");
  ASSERT_FALSE(usb);
  // Either code is accepted for a document printer on USB. What matters is that the error is coded
  // and no test document stays behind.
  EXPECT_TRUE(usb.error().starts_with("[DOC_PRINTER_KIND_MISMATCH] ") ||
              usb.error().starts_with("[DOC_PRINT_FAILED] "))
      << usb.error();
  EXPECT_TRUE(test_docs().empty());

  // The skip comes after the USB part, so those checks run even on machines without cupsd.
  if (!hub::testing::PrivateCupsd::installed()) GTEST_SKIP() << "cupsd is not installed";
  hub::testing::PrivateCupsd cupsd;
  cupsd.add_queue("office");
  // The next print picks up these queues, since the environment is built anew from the field.
  queues = platform::print_queue::cups_backend(cupsd.server());
  configure({printer("spooler:office", "Office", "document", "spooler", "office")});
  LogCapture log_lines("ternvale_lumarok");
  auto r = call("cmd_test_print", R"({"deviceId":"spooler:office"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(cupsd.wait_jobs_done("office").size(), 1u);
  EXPECT_TRUE(test_docs().empty());
  EXPECT_EQ(log_lines.lines_with("文档测试打印"),
            (std::vector<std::string>{"info 文档测试打印 → 「Office」",
                                      "info 文档测试打印「Office」已发送"}));

  // Repeats the print against a queue that refuses jobs, to show that the temp file is removed
  // after a failure too.
  cupsd.reject_jobs("office");
  auto refused = call("cmd_test_print", R"({"deviceId":"spooler:office"})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("[DOC_PRINT_FAILED] ")) << refused.error();
  EXPECT_TRUE(test_docs().empty());
}

TEST_F(TestPrint, DocumentThatHangsIsAbandonedAndItsFileRemoved) {
  auto fake = std::make_shared<platform::print_queue::FakeBackend>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  platform::print_queue::FakeQueueSetup setup;
  // Holds the page until the test releases it, for at most ten seconds. That is far longer than
  // the 300 ms limit below, so the command gives up first. The future is captured by value, so the
  // callback does not depend on the test's local variables.
  setup.on_start_page = [released](int) { released.wait_for(std::chrono::seconds(10)); };
  fake->add_queue("slow", setup);
  queues = fake;
  services.document_test_limit = std::chrono::milliseconds(300);
  configure({printer("spooler:slow", "Slow Doc", "document", "spooler", "slow")});
  LogCapture log_lines("ternvale_lumarok");
  auto r = call("cmd_test_print", R"({"deviceId":"spooler:slow"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "打印机半天没反应，已停止等待。请检查打印机电源和连接；还不行就完全退出 Lumarok "
            "再重新打开。");
  EXPECT_EQ(log_lines.count("error 文档测试打印「Slow Doc」超时（120s 无响应）"), 1u);
  // The page is still held at this point, so the file must go when the command gives up, not when
  // the print ends.
  EXPECT_TRUE(test_docs().empty());
  // Lets the held page go at once instead of after its ten seconds.
  release.set_value();
}

TEST_F(TestPrint, UnwritableTempDirectoryIsReportedWithoutPrinting) {
  configure({printer("spooler:office", "Office", "document", "spooler", "office")});
  // A plain file takes the place of the runtime directory set by the fixture, so no test document
  // can be written below it. The error names the file write and not the queue, so the command
  // stopped before printing.
  const fs::path blocked = home.root() / "runtime-file";
  std::ofstream(blocked) << "x";
  home.env().set("XDG_RUNTIME_DIR", blocked.string());
  auto r = call("cmd_test_print", R"({"deviceId":"spooler:office"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写入测试打印文件失败: ")) << r.error();
}

// The paper-change impact over a plain-HTTP fake cloud.
struct PaperImpact : PrinterCommands {
  hub::testing::FakeCloud cloud{{.plain_http = true}};
  // Points the config at the fake cloud and replaces the printer list with one label printer. The
  // default row id holds a slash, a space and an ampersand, which must be percent-encoded in the
  // query.
  void bind(bool enabled = true, std::optional<std::string> hub_row = "hub/1 &x") {
    auto c = config.write_blocking();
    c->cloud.enabled = enabled;
    c->cloud.supabase_url = cloud.base_url();
    c->cloud.supabase_anon_key = base::Secret("anon");
    c->cloud.organization_id = "org";
    c->cloud.hub_row_id = hub_row;
    c->hub.token_hash = "paired";
    c->printers = {printer("net:a", "Zebra", "label")};
  }
  // Matches only the start of the target, so the query string is left to the tests that compare
  // targets().
  void answer(const std::string& prefix, json body) {
    cloud.script({.method = "GET", .target_prefix = prefix, .body = body.dump()});
  }
  PageReply impact(const std::string& id = "net:a", double w = 4, double h = 6) {
    return call("cmd_get_paper_change_impact",
                json({{"deviceId", id}, {"wIn", w}, {"hIn", h}}).dump());
  }
  // spool_pending is null in every reply expected here; only the cloud count varies.
  static json counts(json unfit) { return {{"cloud_unfit", unfit}, {"spool_pending", nullptr}}; }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests()) out.push_back(r.target);
    return out;
  }
};

TEST_F(PaperImpact, CountsTheQueuedJobsThatNoLongerFit) {
  bind();
  // The device is found by the printer's name. "Laser" does not match, the bare 7 is no object and
  // is passed over, and the first "Zebra" is taken although a second follows. Its id "dev 1"
  // appears in the next request as dev%201.
  answer("/rest/v1/devices", json::array({{{"id", "other"}, {"name", "Laser"}},
                                          7,
                                          {{"id", "dev 1"}, {"name", "Zebra"}},
                                          {{"id", "dev-2"}, {"name", "Zebra"}}}));
  // Measured against 4 x 6. Job 1 is 0.02 off and still fits; job 2 is 0.03 off and does not. Job
  // 3 is 0.1 too high, and job 4 matches exactly. Jobs 5 and 6 and the text row have no complete
  // size and are not counted, which leaves 2.
  answer("/rest/v1/print_jobs", json::array({
                                    {{"id", 1}, {"paper_w_in", 4.02}, {"paper_h_in", 6}},
                                    {{"id", 2}, {"paper_w_in", 4.03}, {"paper_h_in", 6}},
                                    {{"id", 3}, {"paper_w_in", 4}, {"paper_h_in", 6.1}},
                                    {{"id", 4}, {"paper_w_in", 4}, {"paper_h_in", 6}},
                                    {{"id", 5}, {"paper_w_in", 9}, {"paper_h_in", nullptr}},
                                    {{"id", 6}},
                                    "row",
                                }));
  EXPECT_EQ(impact(), counts(2));
  EXPECT_EQ(targets(),
            (std::vector<std::string>{
                "/rest/v1/devices?hub_id=eq.hub%2F1%20%26x&select=id,name",
                "/rest/v1/print_jobs?device_id=eq.dev%201&status=eq.queued&select=id,paper_w_in,"
                "paper_h_in"}));
  EXPECT_EQ(cloud.requests().at(0).header("apikey"), "anon");
}

TEST_F(PaperImpact, EveryFailureAfterTheSizeCheckIsANullCount) {
  bind();
  // A bad size is the one failure here that comes back as an error; an unknown printer already
  // gives a null count. None of these three calls may reach the cloud.
  EXPECT_EQ(impact("net:a", 0, 6).error(), "纸张尺寸不对：宽和高都要在 0 到 48 英寸之间。");
  EXPECT_EQ(impact("net:a", 48.5, 6).error(), "纸张尺寸不对：宽和高都要在 0 到 48 英寸之间。");
  EXPECT_EQ(impact("net:zz"), counts(nullptr));
  EXPECT_TRUE(cloud.requests().empty());

  struct Case {
    std::string name;
    std::optional<json> devices;  // none: the request fails
    std::optional<json> jobs;
    json unfit;
  };
  // Null means the count is unknown, and 0 means it was made and all jobs fit, as in the last row.
  // Names match by exact case, so "zebra" is not found. If the first "Zebra" has a numeric id the
  // lookup ends there, without trying the second row.
  const Case cases[] = {
      {"devices fail", std::nullopt, std::nullopt, nullptr},
      {"devices not an array", json::object(), std::nullopt, nullptr},
      {"no row named so", json::array({{{"id", "d"}, {"name", "zebra"}}}), std::nullopt, nullptr},
      {"first match without a text id",
       json::array({{{"id", 5}, {"name", "Zebra"}}, {{"id", "d"}, {"name", "Zebra"}}}),
       std::nullopt, nullptr},
      {"jobs fail", json::array({{{"id", "d"}, {"name", "Zebra"}}}), std::nullopt, nullptr},
      {"jobs not an array", json::array({{{"id", "d"}, {"name", "Zebra"}}}), json::object(),
       nullptr},
      {"whole sizes compare as floats", json::array({{{"id", "d"}, {"name", "Zebra"}}}),
       json::array({{{"paper_w_in", 4}, {"paper_h_in", 6}}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.devices) {
      answer("/rest/v1/devices", *c.devices);
    } else {
      // Status 500 makes the device request itself fail, unlike the row whose reply arrives but is
      // not an array.
      cloud.script({.target_prefix = "/rest/v1/devices", .status = 500, .body = "down"});
    }
    if (c.jobs) answer("/rest/v1/print_jobs", *c.jobs);  // none: the table is missing (404)
    EXPECT_EQ(impact(), counts(c.unfit));
  }
}

TEST_F(PaperImpact, NoBindingOrNoHubRowSendsNothing) {
  // First the cloud is switched off with a row id present, then it is on without one. Either gap
  // alone must stop the command before it sends a request.
  bind(false);
  EXPECT_EQ(impact(), counts(nullptr));
  bind(true, std::nullopt);
  EXPECT_EQ(impact(), counts(nullptr));
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace hub::commands::test
