/*
 * Checks how a recorder's exit text and error output become a kind, a hint and one detail line,
 * and how credentials in URLs are masked. The tests are tables of literal inputs and share no
 * state, so a row can be added or moved freely. The detail line passes through the same masking:
 * its expected text has "***" in place of the user and password.
 */
#include "core/recording/recorder_exit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hub::recording {
namespace {

using K = RecorderExitKind;

TEST(ClassifyRecorderExit, FirstMatchingRuleDecides) {
  struct Case {
    const char* exit_text;
    const char* err;
    K want;
  };
  // Several rows match more than one rule and so pin their order: a failed write beats a busy
  // device, busy and missing devices both beat a denied permission. "Invalid argument" alone
  // proves nothing; it needs a word such as video_size beside it, or the SIGABRT exit text, to get
  // a kind of its own.
  const Case cases[] = {
      {"exit code: 1", "No space left on device\n[mp4] other error\nfinal line",
       K::OutputWriteFailed},
      {"exit code: 1", "Error opening output file x.mp4", K::OutputWriteFailed},
      {"exit code: 1", "File exists. Not overwriting - exiting", K::OutputWriteFailed},
      {"exit code: 1", "Read-only file system", K::OutputWriteFailed},
      {"exit code: 1", "Device or resource busy\npermission denied", K::DeviceBusy},
      {"exit code: 1", "camera in use", K::DeviceBusy},
      {"exit code: 1", "No such device", K::DeviceMissing},
      {"exit code: 1", "stream not found; access denied", K::DeviceMissing},
      {"exit code: 1", "access DENIED", K::PermissionDenied},
      {"exit code: 1", "Operation not permitted", K::PermissionDenied},
      {"exit code: 1", "401 Not Authorized", K::PermissionDenied},
      {"exit code: 1", "Invalid argument: video_size 9999x9999", K::UnsupportedFormat},
      {"exit code: 1", "framerate not supported", K::UnsupportedFormat},
      {"exit code: 1", "Invalid argument", K::AbnormalExit},
      {"exit code: 134 SIGABRT", "Invalid argument", K::PermissionDenied},
      {"exit status: 0", "", K::StreamEnded},
      // This platform's clean end never reads "exit status: 0".
      {"exit code: 0", "frame=100", K::AbnormalExit},
      {"signal: 9", "", K::AbnormalExit},
  };
  for (const Case& c : cases) {
    const RecorderExitClass got = classify_recorder_exit(c.exit_text, c.err);
    EXPECT_EQ(got.kind, c.want) << c.exit_text << " / " << c.err;
    EXPECT_EQ(got.hint, recorder_exit_hint(c.want));
  }
  EXPECT_EQ(recorder_exit_hint(K::AbnormalExit), "录像进程异常退出");
}

TEST(ClassifyRecorderExit, DetailLine) {
  struct Case {
    const char* err;
    std::optional<std::string> want;
  };
  // A line that mentions an error is preferred to a plain line after it, and the general "Error
  // opening output files" gives way to a more telling one. Without any such line the last one that
  // isn't blank is taken, with its line ending removed.
  const Case cases[] = {
      {"", std::nullopt},
      {" \n\r\n\t", std::nullopt},
      {"first\nlast line\r\n\n", "last line"},
      {"Error opening output files: x\nlater Error here\nfrom the end", "later Error here"},
      {"Error opening output files: only\nplain", "Error opening output files: only"},
      {"[rtsp @ 0x1] error rtsp://u:p@cam:554/s\nlast", "[rtsp @ 0x1] error rtsp://***@cam:554/s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_recorder_exit("exit code: 1", c.err).detail, c.want) << c.err;
  }
  std::string long_line;
  // 300 characters make 900 bytes. A limit counted in bytes would cut at 160, inside the 54th
  // character.
  for (int i = 0; i < 300; ++i) long_line += "错";
  const auto detail = classify_recorder_exit("exit code: 1", long_line).detail;
  ASSERT_TRUE(detail);
  EXPECT_EQ(*detail, long_line.substr(0, 160 * 3));  // 160 characters, three bytes each
}

TEST(RedactUrlCredentials, Table) {
  // The masked part runs to the last '@' ahead of the path or query, so "u:p@ss@h" keeps just "h".
  // An '@' after '/' or '?' belongs to no user name, and an empty user part stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"rtsp://admin:pw@10.0.0.5:554/live", "rtsp://***@10.0.0.5:554/live"},
      {"a rtsp://u:p@h/x and http://v:q@g:80?x", "a rtsp://***@h/x and http://***@g:80?x"},
      {"rtsp://u:p@ss@h/s", "rtsp://***@h/s"},
      {"rtsp://user@h/s", "rtsp://***@h/s"},
      {"rtsp://@h/s", "rtsp://@h/s"},
      {"rtsp://h/path@x", "rtsp://h/path@x"},
      {"rtsp://h?u=a@b", "rtsp://h?u=a@b"},
      {"'rtsp://u:p@h' \"x://a:b@c\"", "'rtsp://***@h' \"x://***@c\""},
      {"no url here", "no url here"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(redact_url_credentials(in), want) << in;
}

}  // namespace
}  // namespace hub::recording
