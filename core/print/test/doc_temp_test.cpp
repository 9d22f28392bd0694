/*
 * Checks where documents wait for printing, which directories are accepted for them, and how the
 * files are written and removed. The fixture points the environment at a private root, so the
 * functions work on real files beneath it. The refusal tests first put something unsuitable in
 * place, then check that the call fails and leaves it alone. Delayed removal runs as a task that
 * sleeps on a manual clock, so its 300 s pass without real waiting.
 */
#include "core/print/doc_temp.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <string_view>

#include "core/platform/fs.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "testing/temp_env.hpp"

namespace hub::print {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses lstat, so a link is reported as a link and not as what it leads to. A failed call fails the
// test but does not end it.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The mode is set by chmod after creation, because the umask would cut bits from a mode given to
// mkdir. ASSERT_EQ leaves just this helper; the calling test goes on.
void make_dir(const fs::path& p, mode_t mode) {
  fs::create_directory(p);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// The system temp dir and XDG_RUNTIME_DIR point into a private temp dir.
class DocTempTest : public ::testing::Test {
 protected:
  // Makes the two parent directories alone; the hub's own directories below them are left for the
  // code under test to create.
  DocTempTest() {
    fs::create_directory(tmp());
    fs::create_directory(run());
    env_.set("TMPDIR", tmp().string());
    env_.set("XDG_RUNTIME_DIR", run().string());
  }

  fs::path tmp() const { return root_.path() / "tmp"; }
  fs::path run() const { return root_.path() / "run"; }
  fs::path run_dir() const { return run() / "ternvale-hub"; }
  // The user id is in this name because a temp directory may be shared between users, whereas
  // XDG_RUNTIME_DIR belongs to one.
  fs::path tmp_dir() const { return tmp() / fmt::format("ternvale-hub-{}", ::geteuid()); }

  hub::testing::TempDir root_;
  hub::testing::ScopedEnv env_;
};

TEST_F(DocTempTest, DirectoryFollowsXdgRuntimeDirElseTheTempDir) {
  struct Case {
    const char* xdg;  // nullptr: unset
    bool in_run;
  };
  // "<run>" is replaced by run(), whose path is known at run time only. The other three values,
  // unset, empty and relative, must all lead to the temp directory.
  const Case cases[] = {{"<run>", true}, {nullptr, false}, {"", false}, {"relative/run", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    if (c.xdg == nullptr) {
      env_.unset("XDG_RUNTIME_DIR");
    } else {
      env_.set("XDG_RUNTIME_DIR", std::string_view(c.xdg) == "<run>" ? run().string() : c.xdg);
    }
    const fs::path expected = c.in_run ? run_dir() : tmp_dir();
    // Three of the cases share tmp_dir(), so what the previous one left is removed and the
    // directory has to be created again.
    fs::remove_all(expected);

    auto dir = document_temp_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, expected);
    EXPECT_TRUE(S_ISDIR(mode_of(expected)));
    // The mask 07777 also covers the set-id and sticky bits, so 0700 means that none of those is
    // set either.
    EXPECT_EQ(mode_of(expected) & 07777, 0700u);

    // Found again as it is, with what it holds.
    write_text(expected / "kept", "x");
    auto again = document_temp_dir();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, expected);
    EXPECT_TRUE(fs::exists(expected / "kept"));
  }
}

TEST_F(DocTempTest, RefusesWhatIsNotThisUsersPrivateDirectory) {
  const fs::path elsewhere = root_.path() / "elsewhere";
  // The link's target is a private directory of the right mode, so the link itself is the one
  // thing left to refuse.
  make_dir(elsewhere, 0700);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"group bits", [](const fs::path& d) { make_dir(d, 0750); }},
      {"other bits", [](const fs::path& d) { make_dir(d, 0703); }},
      {"link to a private dir",
       [&](const fs::path& d) { fs::create_directory_symlink(elsewhere, d); }},
      {"dangling link", [&](const fs::path& d) { fs::create_symlink(root_.path() / "none", d); }},
      {"regular file", [](const fs::path& d) { write_text(d, "not a directory"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all takes away a link and not its target, so `elsewhere` survives from case to case.
    fs::remove_all(run_dir());
    c.make(run_dir());
    const mode_t before = mode_of(run_dir());

    auto dir = document_temp_dir();
    ASSERT_FALSE(dir);
    EXPECT_FALSE(dir.error().empty());
    auto written = write_temp_document("%PDF-1.4\n");
    EXPECT_FALSE(written);

    // Left exactly as it was found, and nothing written through a link.
    EXPECT_EQ(mode_of(run_dir()), before);
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

TEST_F(DocTempTest, RefusesADirectoryOfAnotherUser) {
  // The mode is the accepted 0700, which leaves the owner as the only difference. The group id of
  // -1 in the chown leaves the group as it is.
  make_dir(run_dir(), 0700);
  if (::chown(run_dir().c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "giving a directory away needs root";
  }
  auto dir = document_temp_dir();
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().find("another user"), std::string::npos) << dir.error();
}

TEST_F(DocTempTest, WritesWholeFilesUnderNewNames) {
  const std::string pdf = "%PDF-1.4\n" + std::string(100000, 'x') + "\n%%EOF\n";
  const auto ns_now = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  // The prefix is followed by a time in nanoseconds and 32 hex digits in the form of a version 4
  // UUID without hyphens: 12 digits, the 4, 3 digits, one of 8, 9, a or b, and 15 more.
  const std::regex name(
      R"(ternvale-hub-doc-(\d+)-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\.pdf)");

  // The clock is read on both sides of the two writes, so the time in each name must lie between
  // the readings.
  const std::uint64_t before = ns_now();
  auto first = write_temp_document(pdf);
  auto second = write_temp_document(pdf);
  const std::uint64_t after = ns_now();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);

  for (const fs::path& p : {*first, *second}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(p.parent_path(), run_dir());
    std::smatch m;
    const std::string file = p.filename().string();
    ASSERT_TRUE(std::regex_match(file, m, name));
    EXPECT_GE(std::stoull(m[1].str()), before);
    EXPECT_LE(std::stoull(m[1].str()), after);
    EXPECT_TRUE(S_ISREG(mode_of(p)));
    EXPECT_EQ(mode_of(p) & 07777, 0600u);
    EXPECT_EQ(platform::read_file(p), pdf);
  }
  // Only the two documents: no temp file of the write is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(run_dir()), fs::directory_iterator()), 2);

  // The second argument takes the place of the default start of the name; the hyphen after it is
  // added.
  auto named = write_temp_document("%PDF-", "ternvale-hub-test");
  ASSERT_TRUE(named) << named.error();
  EXPECT_TRUE(named->filename().string().starts_with("ternvale-hub-test-"));
}

TEST_F(DocTempTest, RemovesOnlyFilesDirectlyInThePrivateDirectory) {
  auto doc = write_temp_document("%PDF-");
  ASSERT_TRUE(doc) << doc.error();
  const fs::path dir = run_dir();
  fs::create_directory(dir / "sub");
  write_text(dir / "sub" / "inner.pdf", "x");
  // Has the name of a real document, so a check by file name alone would let it be removed.
  const fs::path outside = root_.path() / doc->filename();
  write_text(outside, "x");

  const fs::path refused[] = {
      outside,                                 // same name, another directory
      dir / ".." / ".." / outside.filename(),  // climbs out
      dir / "sub" / "inner.pdf",               // below, not in
      dir / "sub",                             // a directory
      dir,                                     // the directory itself
      dir / "missing.pdf",                     // nothing there
  };
  for (const fs::path& p : refused) EXPECT_FALSE(remove_temp_document(p)) << p;
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(dir / "sub" / "inner.pdf"));

  EXPECT_TRUE(fs::exists(*doc));
  // A detour through sub/.. ends in the private directory and is accepted: what counts is where a
  // path leads, not how it is spelled.
  EXPECT_TRUE(remove_temp_document(dir / "sub" / ".." / doc->filename()));
  EXPECT_FALSE(fs::exists(*doc));
  EXPECT_FALSE(remove_temp_document(*doc));  // already gone
}

TEST_F(DocTempTest, RemovesOnlyFromAPrivateDirectoryStillSound) {
  auto doc = write_temp_document("%PDF-");
  ASSERT_TRUE(doc) << doc.error();
  ::chmod(run_dir().c_str(), 0777);
  // The directory is checked again on removal. Once others may write to it, even a document
  // written there earlier is left alone.
  EXPECT_FALSE(remove_temp_document(*doc));
  EXPECT_TRUE(fs::exists(*doc));
}

class DelayedRemoveTest : public DocTempTest {
 protected:
  // Runs before the bases are destroyed, so the runtime is stopped while the temp directory and
  // the changed environment are still in place.
  ~DelayedRemoveTest() override { runtime_.stop(); }

  // Starts the delayed delete of `path` and moves the clock to just before its time.
  rt::Task start(const fs::path& path) {
    rt::Task task = remove_temp_document_later(runtime_.executor(), path, clock_);
    // The task must be asleep before the clock moves. If the clock moved first, the sleep would
    // start late and end beyond the point that finish() reaches.
    clock_.wait_for_sleepers(1);
    clock_.advance(300s - 1ms);
    return task;
  }
  // Goes the last millisecond to 300 s and waits for the task, so it has to follow start().
  rt::TaskEnd finish(const rt::Task& task) {
    clock_.advance(1ms);
    return runtime_.block_on(task.join());
  }

  rt::ManualClock clock_;
  rt::Runtime runtime_{1, 1};
};

TEST_F(DelayedRemoveTest, DeletesTheFileOnceTheDelayHasPassed) {
  auto doc = write_temp_document("%PDF-");
  ASSERT_TRUE(doc) << doc.error();
  rt::Task task = start(*doc);
  EXPECT_FALSE(task.is_finished());
  EXPECT_TRUE(fs::exists(*doc));
  EXPECT_EQ(finish(task), rt::TaskEnd::Completed);
  EXPECT_FALSE(fs::exists(*doc));
}

TEST_F(DelayedRemoveTest, LeavesFilesOutsideThePrivateDirectory) {
  const fs::path outside = root_.path() / "ternvale-hub-doc-1-0.pdf";
  write_text(outside, "x");
  rt::Task task = start(outside);
  // The refused removal does not fail the task: it completes and the file stays.
  EXPECT_EQ(finish(task), rt::TaskEnd::Completed);
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(DelayedRemoveTest, AFileAlreadyGoneIsNoFailure) {
  auto doc = write_temp_document("%PDF-");
  ASSERT_TRUE(doc) << doc.error();
  rt::Task task = start(*doc);
  // Removed during the delay, so the task finds nothing to delete when it wakes.
  fs::remove(*doc);
  EXPECT_EQ(finish(task), rt::TaskEnd::Completed);
}

}  // namespace
}  // namespace hub::print
