/*
 * Checks two separate parts of the tray: the decision what a click does, and the icon file written
 * for the tray host. The decision is tested as a full table of its two inputs, each yes, no or
 * unanswered. The icon tests follow one file through creation, an unchanged rewrite and a
 * replacement, and look at permissions and leftovers.
 */
#include "app/shell/tray.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testing/temp_env.hpp"

namespace hub::shell {
namespace {

TEST(TrayToggle, MinimizedRestoresVisibleHidesOtherwiseShows) {
  // An empty optional stands for a window query that failed.
  const std::optional<bool> failed;
  struct Case {
    std::optional<bool> minimized, visible;
    TrayToggle want;
  } cases[] = {
      {true, true, TrayToggle::Restore},
      {true, false, TrayToggle::Restore},
      {true, failed, TrayToggle::Restore},
      {false, true, TrayToggle::Hide},
      {false, false, TrayToggle::ShowFocus},
      {false, failed, TrayToggle::ShowFocus},
      // A failed "minimized?" counts as no.
      {failed, true, TrayToggle::Hide},
      {failed, false, TrayToggle::ShowFocus},
      {failed, failed, TrayToggle::ShowFocus},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_toggle(c.minimized, c.visible), c.want)
        << c.minimized.has_value() << c.minimized.value_or(false) << c.visible.has_value()
        << c.visible.value_or(false);
  }
}

TEST(TrayIcon, WrittenPrivatelyOnceAndReplacedWhenThePictureChanges) {
  hub::testing::TempDir tmp;
  // Neither data nor tray exists yet, so the call has to create the whole chain.
  const auto dir = tmp.path() / "data" / "tray";
  auto first = write_tray_icon(dir, "icon", "PNG-1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, dir / "icon.png");
  struct stat d {
  }, f{};
  ASSERT_EQ(::stat(dir.c_str(), &d), 0);
  ASSERT_EQ(::stat(first->c_str(), &f), 0);
  EXPECT_EQ(d.st_mode & 0777, 0700u);
  EXPECT_EQ(f.st_mode & 0777, 0600u);

  // The same picture again: the file is left alone (same inode, not rewritten).
  ASSERT_TRUE(write_tray_icon(dir, "icon", "PNG-1"));
  struct stat again {};
  ASSERT_EQ(::stat(first->c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, f.st_ino);

  // The same name with other bytes goes to the same path, so first still points at the file to
  // read.
  ASSERT_TRUE(write_tray_icon(dir, "icon", "PNG-2"));
  std::ifstream in(*first, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "PNG-2");
  // No temporary file may stay beside the icon after the replacement.
  EXPECT_FALSE(std::filesystem::exists(dir / "icon.png.tmp"));
}

TEST(TrayIcon, AFileWhereTheFolderMustBeIsAnError) {
  hub::testing::TempDir tmp;
  std::ofstream(tmp.path() / "tray") << "x";
  auto r = write_tray_icon(tmp.path() / "tray", "icon", "PNG");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("创建托盘图标目录失败"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace hub::shell
