#!/usr/bin/env bash
# The umask of what the real window starts and lets the user make (astel-umask-check), started under a
# user's umask of 027 in a home and XDG folders of its own, under Xvfb with a session bus.
# Usage: tests/desktop/umask.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
work="$(mktemp -d /tmp/astel-umask.XXXXXX)"
trap 'sleep 1; rm -rf "$work" 2>/dev/null || true' EXIT
mkdir -p "$work/home"
cd "$work/home"
umask 027
NO_AT_BRIDGE=1 HOME="$work/home" APPDATA="$work/appdata" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache" \
  timeout 180 xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- \
  "$build/astel-umask-check" 2> >(grep -v -e 'dbus-daemon' -e 'SpiRegistry' >&2)
