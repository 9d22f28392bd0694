#pragma once
// A scripted stand-in for ffmpeg, installed through TERNVALE_FFMPEG. Recording runs follow the
// lines of "plan" in its folder (run N takes line N, the last line repeats):
//   exit CODE TEXT   writes TEXT to stderr and exits with CODE
//   lines N          writes "line 0" .. "line N-1" and a credential URL, exits 1
//   hang             writes a credential URL and sleeps until killed
//   hangpd           writes "Permission denied", then the file "said", and sleeps until killed
//   emit FILE        writes FILE to stdout, then sleeps until killed
// "-version" fails while the file "broken" exists; each one adds a line to "probes". A snapshot run
// (-sseof) follows "snap": "jpeg" writes a picture, "empty" exits 0 without one, "hang" sleeps; its
// pid goes to "snap.pid". Each recording run appends its pid to "pids" and writes its arguments,
// one a line, to "args".
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_env.hpp"

namespace hub::recording::test {

class FakeFfmpeg {
 public:
  FakeFfmpeg() {
    std::ofstream(program()) << R"SH(#!/bin/bash
d=")SH" << dir_.path().string()
                             << R"SH("
for a in "$@"; do
  if [ "$a" = "-version" ]; then echo >> "$d/probes"; [ -e "$d/broken" ] && exit 1; echo "ffmpeg version fake"; exit 0; fi
  if [ "$a" = "-sseof" ]; then
    echo $$ > "$d/snap.pid"
    out="${@: -1}"
    case "$(cat "$d/snap" 2>/dev/null)" in
      jpeg) printf '\xff\xd8fakejpeg\xff\xd9' > "$out"; exit 0 ;;
      hang) exec sleep 600 ;;
      fail) echo "first" >&2; echo "[in] bad rtsp://u:pw@cam/s" >&2; exit 1 ;;
      *) exit 0 ;;
    esac
  fi
done
printf '%s\n' "$@" > "$d/args"
echo $$ >> "$d/pids"
n=$(wc -l < "$d/pids")
line=$(sed -n "${n}p" "$d/plan")
[ -z "$line" ] && line=$(tail -n 1 "$d/plan")
set -- $line
case "$1" in
  exit) code=$2; shift 2; echo "$*" >&2; exit $code ;;
  lines) for ((i=0; i<$2; i++)); do echo "line $i" >&2; done; echo "open rtsp://admin:s3cret@cam/x failed" >&2; exit 1 ;;
  hang) echo "reading rtsp://admin:s3cret@cam/x" >&2; exec sleep 600 ;;
  hangpd) echo "Permission denied" >&2; : > "$d/said"; exec sleep 600 ;;
  emit) cat "$2"; exec sleep 600 ;;
esac
exit 3
)SH";
    ::chmod(program().c_str(), 0755);
    plan({"hang"});
    env_.set("TERNVALE_FFMPEG", program().string());
  }

  std::filesystem::path program() const { return dir_.path() / "ffmpeg"; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  void plan(const std::vector<std::string>& lines) {
    std::ofstream out(dir_.path() / "plan");
    for (const auto& l : lines) out << l << "\n";
  }
  void snap(const std::string& mode) { std::ofstream(dir_.path() / "snap") << mode; }
  void set_broken(bool broken) {
    if (broken) {
      std::ofstream(dir_.path() / "broken") << "";
    } else {
      std::filesystem::remove(dir_.path() / "broken");
    }
  }
  std::vector<int> pids() const { return read_ints(dir_.path() / "pids"); }
  int probes() const {
    std::ifstream in(dir_.path() / "probes");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // The arguments of the last recording run.
  std::vector<std::string> args() const {
    std::ifstream in(dir_.path() / "args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int snap_pid() const {
    auto v = read_ints(dir_.path() / "snap.pid");
    return v.empty() ? 0 : v.back();
  }

 private:
  static std::vector<int> read_ints(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<int> out;
    for (int v; in >> v;) out.push_back(v);
    return out;
  }
  hub::testing::TempDir dir_;
  hub::testing::ScopedEnv env_;
};

// An "ffmpeg-once" in `dir` that passes the "-version" probe and takes away its own execute
// permission there, so the start that follows fails.
inline std::filesystem::path write_probe_only_ffmpeg(const std::filesystem::path& dir) {
  const std::filesystem::path tool = dir / "ffmpeg-once";
  std::ofstream(tool) << "#!/bin/sh\n[ \"$1\" = -version ] && chmod -x \"$0\" && exit 0\nexit 3\n";
  ::chmod(tool.c_str(), 0755);
  return tool;
}

}  // namespace hub::recording::test
