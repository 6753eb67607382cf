#!/usr/bin/env bash
# The web view's right-click menu and WebKit's own downloads in the real window (astel-page-menu-check),
# under Xvfb with a session bus, a home of its own whose download folder holds a file of the name the
# message's link would save, and no window manager.
# Usage: tests/desktop/page_menu.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
work="$(mktemp -d /tmp/astel-menu.XXXXXX)"
trap 'sleep 1; rm -rf "$work" 2>/dev/null || true' EXIT
mkdir -p "$work/home/.config"
printf 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n' > "$work/home/.config/user-dirs.dirs"
cd "$work"
NO_AT_BRIDGE=1 HOME="$work/home" APPDATA="$work/appdata" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/cache" \
  timeout 240 xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- \
  "$build/astel-page-menu-check" 2> >(grep -v -e 'dbus-daemon' -e 'SpiRegistry' >&2)
