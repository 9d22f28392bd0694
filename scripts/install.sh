#!/usr/bin/env bash
# Installs the hub for the current user, without root:
#   install.sh BUNDLE               unpacks a bundle (scripts/bundle.sh or scripts/package.sh) to
#                                   ~/.local/lib/ternvale-hub/versions/<version>/, points
#                                   "current" at it and installs the launcher and its icons
#   install.sh --uninstall          removes the installation, the launcher, the icons and the
#                                   autostart entry; the data directory and the logs stay
#   install.sh --udev-rule [VID...] prints the udev rule that gives the user at the station's
#                                   seat USB label printers and HID scales (VID: more scale
#                                   vendor ids, four hex digits)
#   sudo install.sh --install-udev-rule [VID...]   installs that rule and reloads udev
# The launcher and the autostart entry the hub writes both go through "current", so an update
# or a rollback never leaves them on a removed folder.
set -euo pipefail

readonly id="com.kelvra.lumarok"
readonly name="Kelvra Lumarok"
readonly rule_file="/etc/udev/rules.d/70-ternvale-hub.rules"
# HID scales the rule covers without being told: DYMO, Mettler Toledo, Fairbanks, Stamps.com.
readonly scale_vendors=(0922 0eb8 0b67 1446)
readonly icon_sizes=(16 24 32 48 64 128 256)

die() {
  echo "install: $*" >&2
  exit 1
}

# An XDG base directory: the variable when it holds an absolute path, else the default.
xdg_dir() {
  local value="$1" fallback="$2"
  if [[ "$value" == /* ]]; then printf '%s' "$value"; else printf '%s' "$fallback"; fi
}

set_paths() {
  [[ "${HOME:-}" == /* ]] || die "HOME is not an absolute path"
  if [[ $EUID -eq 0 && -n "${SUDO_USER:-}" ]]; then
    die "run it as the user who works at the station, without sudo (only --install-udev-rule needs it)"
  fi
  root="$HOME/.local/lib/ternvale-hub"
  local data_home config_home
  data_home=$(xdg_dir "${XDG_DATA_HOME:-}" "$HOME/.local/share")
  config_home=$(xdg_dir "${XDG_CONFIG_HOME:-}" "$HOME/.config")
  launcher="$data_home/applications/$id.desktop"
  icons="$data_home/icons/hicolor"
  autostart="$config_home/autostart/$id.desktop"
}

# A Desktop Entry Exec argument: quoted, '"', '`', '$' and '\' escaped inside the quotes, then
# the key file's own escaping (every '\' doubled) and '%' doubled (it starts field codes).
exec_argument() {
  local s="$1"
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//\`/\\\`}
  s=${s//\$/\\\$}
  s="\"$s\""
  s=${s//\\/\\\\}
  s=${s//%/%%}
  printf '%s' "$s"
}

write_launcher() {
  local program="$root/current/ternvale-hub"
  mkdir -p "$(dirname "$launcher")"
  cat >"$launcher.new" <<EOF
[Desktop Entry]
Type=Application
Version=1.0
Name=$name
Comment=Station hub for label printers, scales and cameras
Exec=$(exec_argument "$program")
Icon=$id
Terminal=false
Categories=Utility;
StartupNotify=true
EOF
  mv -f "$launcher.new" "$launcher"
}

install_icons() {
  local from="$1" size file
  for size in "${icon_sizes[@]}"; do
    file="$from/share/icons/hicolor/${size}x${size}/apps/$id.png"
    [[ -f "$file" ]] || die "the bundle has no ${size}x${size} icon"
    install -D -m 0644 "$file" "$icons/${size}x${size}/apps/$id.png"
  done
  file="$from/share/icons/hicolor/scalable/apps/$id.svg"
  [[ -f "$file" ]] || die "the bundle has no scalable icon"
  install -D -m 0644 "$file" "$icons/scalable/apps/$id.svg"
}

# Removes version folders other than `keep` and the one "current" pointed at before (a hub
# that runs from it still loads its libraries from there), and half-unpacked leftovers.
prune_versions() {
  local keep="$1" previous="$2" dir base
  for dir in "$root/versions"/* "$root/versions"/.*; do
    base=$(basename "$dir")
    [[ "$base" == "." || "$base" == ".." || ! -e "$dir" ]] && continue
    [[ "$base" == "$keep" || "$base" == "$previous" ]] && continue
    rm -rf -- "$dir"
  done
}

# Points root/current at versions/<version> in one rename.
switch_current() {
  local next="$root/.current.new-$$"
  rm -f "$next"
  ln -s "versions/$1" "$next"
  mv -T "$next" "$root/current"
}

install_bundle() {
  local bundle="$1" version previous="" staging
  [[ -f "$bundle" ]] || die "no such bundle: $bundle"
  version=$(tar -xzOf "$bundle" VERSION 2>/dev/null | head -n 1) || true
  [[ "$version" =~ ^[0-9A-Za-z][0-9A-Za-z.+-]*$ ]] || die "$bundle is not a hub bundle (no VERSION)"
  mkdir -p "$root/versions"
  staging=$(mktemp -d "$root/versions/.$version.partial-XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  tar -xzf "$bundle" -C "$staging" --no-same-owner
  # A bundle holds regular files and folders only, as the self-update demands.
  if [[ -n "$(find "$staging" ! -type f ! -type d)" ]]; then
    die "$bundle holds something that is not a regular file or folder"
  fi
  [[ -x "$staging/ternvale-hub" ]] || die "$bundle has no ternvale-hub program"
  install_icons "$staging"
  if [[ -L "$root/current" ]]; then previous=$(basename "$(readlink "$root/current")"); fi
  if [[ -e "$root/versions/$version" ]]; then
    mv -T "$root/versions/$version" "$staging.old"
  fi
  mv -T "$staging" "$root/versions/$version"
  trap - EXIT
  switch_current "$version"
  [[ "$previous" == "$version" ]] && previous=""
  prune_versions "$version" "$previous"
  write_launcher
  echo "install: version $version in $root/versions/$version"
  echo "install: launcher $launcher"
  if [[ -n "$previous" ]]; then
    echo "install: a hub that is running keeps $previous until it is started again"
  fi
  device_hints
}

# What the user needs for the devices, said once after an installation.
device_hints() {
  local groups missing=()
  groups=" $(id -nG 2>/dev/null) "
  [[ "$groups" == *" dialout "* ]] || missing+=(dialout)
  [[ "$groups" == *" video "* ]] || missing+=(video)
  if [[ ${#missing[@]} -gt 0 ]]; then
    local list="${missing[*]}"
    echo "install: serial scales need the dialout group, cameras the video group:"
    echo "         sudo usermod -aG ${list// /,} $(id -un) (then log in again)"
  fi
  if [[ ! -f "$rule_file" ]]; then
    echo "install: USB printers and HID scales need a udev rule: sudo \"$root/current/install.sh\" --install-udev-rule"
  fi
}

# The pids of processes whose program lies under root/versions/.
running_hubs() {
  local proc exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    [[ "$exe" == "$root/versions/"* ]] && basename "$proc"
  done
  return 0
}

uninstall() {
  local pids waited=0
  pids=$(running_hubs)
  if [[ -n "$pids" ]]; then
    echo "install: stopping the running hub"
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    while [[ -n "$(running_hubs)" && $waited -lt 150 ]]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    [[ -z "$(running_hubs)" ]] || echo "install: a hub still runs from $root; it keeps running" >&2
  fi
  rm -f -- "$launcher" "$autostart"
  local dirs=() size dir
  for size in "${icon_sizes[@]}"; do dirs+=("${size}x${size}"); done
  for dir in "${dirs[@]}" scalable; do
    rm -f -- "$icons/$dir/apps/$id.png" "$icons/$dir/apps/$id.svg"
    # The size folders go too when nothing else lives there.
    rmdir -- "$icons/$dir/apps" "$icons/$dir" 2>/dev/null || true
  done
  rm -rf -- "$root"
  echo "install: removed $root, the launcher, the icons and the autostart entry"
  echo "install: the settings and records stay (the TernvaleHub data folder and ~/.ternvale-hub)"
  if [[ -f "$rule_file" ]]; then
    echo "install: the udev rule stays; remove it with: sudo rm $rule_file"
  fi
}

udev_rule() {
  local vid
  for vid in "$@"; do
    [[ "$vid" =~ ^[0-9A-Fa-f]{4}$ ]] || die "not a USB vendor id (four hex digits): $vid"
  done
  echo "# The station hub: USB label printers and HID scales for the user at the seat"
  echo "# (uaccess) and for the plugdev group."
  echo "# USB printers (an interface of class 07) and every Zebra device."
  echo 'SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ENV{ID_USB_INTERFACES}=="*:07????:*", MODE="0664", GROUP="plugdev", TAG+="uaccess"'
  echo 'SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="0a5f", MODE="0664", GROUP="plugdev", TAG+="uaccess"'
  echo "# HID scales, by vendor."
  for vid in "${scale_vendors[@]}" "$@"; do
    echo "KERNEL==\"hidraw*\", SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"${vid,,}\", MODE=\"0660\", GROUP=\"plugdev\", TAG+=\"uaccess\""
  done
}

install_udev_rule() {
  [[ $EUID -eq 0 ]] || die "--install-udev-rule needs root: sudo $0 --install-udev-rule"
  local text
  text=$(udev_rule "$@")
  printf '%s\n' "$text" >"$rule_file.new"
  mv -f "$rule_file.new" "$rule_file"
  if command -v udevadm >/dev/null; then
    udevadm control --reload-rules
    udevadm trigger --subsystem-match=usb --subsystem-match=hidraw
  fi
  echo "install: $rule_file written; plug the printer or scale in again"
}

usage() {
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

case "${1:-}" in
  --uninstall) [[ $# -eq 1 ]] || usage; set_paths; uninstall ;;
  --udev-rule) shift; udev_rule "$@" ;;
  --install-udev-rule) shift; install_udev_rule "$@" ;;
  "" | -*) usage ;;
  *) [[ $# -eq 1 ]] || usage; set_paths; install_bundle "$1" ;;
esac
