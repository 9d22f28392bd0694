#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  # toolchain and test tools
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # curl: the TLS client the CA store launcher tests verify a loopback server with
  curl
  clang-16 libclang-rt-16-dev clang-format
  # core libraries
  libboost1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libtomlplusplus-dev
  libspdlog-dev libfmt-dev libhowardhinnant-date-dev tzdata
  # Unicode classes of the diagnostics redaction
  libicu-dev
  # devices
  libhidapi-dev libusb-1.0-0-dev libserialport-dev socat
  # vision
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-dnn-dev python3-onnx
  libturbojpeg0-dev
  # documents and print queues
  libpoppler-glib-dev libcairo2-dev python3-cairo cups-daemon cups-client cups-core-drivers
  libcups2-dev poppler-utils
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth dbus
  # gio starts the installed launcher and autostart entries in the install test
  libglib2.0-bin
  # video
  ffmpeg gir1.2-gst-rtsp-server-1.0 gir1.2-gstreamer-1.0 gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  # compression of embedded assets
  libbrotli-dev
  # self-update: bundle signing (scripts/package.sh, tests) and safe unpacking
  minisign libarchive-dev
  # the page's tests: node, and Chromium driven by playwright-core
  nodejs chromium
  # a CJK font, so screenshots of the Chinese and Japanese page can be read
  fonts-wqy-microhei
  # the window read through the accessibility bus: the bus, its reader and a session bus
  at-spi2-core python3-gi gir1.2-atspi-2.0 dbus-daemon
  # discovery on real links: the test makes network namespaces joined by veth pairs
  iproute2 util-linux
  # the soak's clock step: a wall-clock shift preloaded into the hub alone
  libfaketime
)
# A node build that carries its own npm conflicts with Debian's npm package.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "deps: installing ${missing[*]}" >&2
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# playwright-core for the page tests, into the tests' own folder (it brings no browser).
page_tests="$(cd "$(dirname "$0")/.." && pwd)/app/test/page"
# The pinned version runs on Debian 12's node 18; `npm ls` fails when it is missing or another.
if ! npm ls --prefix "$page_tests" playwright-core >/dev/null 2>&1; then
  echo "deps: installing playwright-core" >&2
  npm install --prefix "$page_tests" --no-audit --no-fund --loglevel=error
fi
