#!/usr/bin/env bash
# Builds the update bundle (scripts/bundle.sh) and signs it with minisign.
#   scripts/package.sh -s <secret key file> [-t <trusted comment>]
# Leaves <bundle>.minisig beside the bundle and prints the manifest's "signature" value: the
# base64 of the .minisig text, the form the hub verifies.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
key=""
comment=""
while getopts "s:t:" opt; do
  case "$opt" in
    s) key="$OPTARG" ;;
    t) comment="$OPTARG" ;;
    *) echo "usage: $0 -s <secret key file> [-t <trusted comment>]" >&2; exit 2 ;;
  esac
done
if [[ -z "$key" || ! -f "$key" ]]; then
  echo "package: a minisign secret key file is needed (-s)" >&2
  exit 2
fi
command -v minisign >/dev/null || { echo "package: minisign is missing (scripts/deps.sh)" >&2; exit 1; }
made=$(bash "$root/scripts/bundle.sh")
echo "$made"
out=$(sed -n 's/^bundle: //p' <<<"$made")
version=$(sed -n 's/^version: //p' <<<"$made")
[[ -n "$comment" ]] || comment="ternvale-hub $version linux-x86_64"
rm -f "$out.minisig"
minisign -S -s "$key" -m "$out" -x "$out.minisig" -t "$comment"
echo "signature: $(base64 -w0 <"$out.minisig")"
