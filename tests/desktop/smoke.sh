#!/usr/bin/env bash
# Smoke test of the real desktop program under Xvfb: it starts, logs, maps its window (not with
# --minimized), renders something, and a second start hands over to the first one and exits 0.
# Usage: tests/desktop/smoke.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
work="$(mktemp -d /tmp/astel-smoke.XXXXXX)"
# WebKit's helper processes may still be writing their caches for a moment after the program ends.
trap 'sleep 1; rm -rf "$work" 2>/dev/null || true' EXIT
mkdir -p "$work/home"

cat > "$work/inner.sh" <<'INNER'
set -uo pipefail
astel="$1"; work="$2"
log_dir="$APPDATA/astel/logs"
pass=0; fail=0
ok() { echo "ok - $1"; pass=$((pass + 1)); }
bad() { echo "not ok - $1"; fail=$((fail + 1)); }

wait_for() {  # seconds, command...
  local t=$(( $1 * 10 )); shift
  for _ in $(seq "$t"); do "$@" && return 0; sleep 0.1; done
  return 1
}
started() { grep -qs "Astel запущен успешно" "$log_dir"/app.log.*; }
mapped() { xdotool search --onlyvisible --name "Почтовый клиент" >/dev/null 2>&1; }

# 1. A plain start shows the window and renders the page.
"$astel" > "$work/first.out" 2>&1 &
pid=$!
if wait_for 30 started; then ok "writes its start line to the log"; else bad "writes its start line to the log"; fi
if wait_for 15 mapped; then ok "maps its window"; else bad "maps its window"; fi
sleep 3  # let the page paint
import -window root "$work/shot.png"
cp "$work/shot.png" "$SHOT_COPY" 2>/dev/null || true
colors=$(identify -format '%k' "$work/shot.png" 2>/dev/null || echo 0)
if [ "$colors" -gt 16 ]; then ok "screenshot is not blank ($colors colours)"; else bad "screenshot is not blank ($colors colours)"; fi
kill "$pid"; wait "$pid" 2>/dev/null
rm -f "$log_dir"/app.log.*

# 2. With --minimized the window stays hidden; a second start shows it and exits 0.
"$astel" --minimized > "$work/min.out" 2>&1 &
pid=$!
if wait_for 30 started; then ok "starts with --minimized"; else bad "starts with --minimized"; fi
sleep 2
if mapped; then bad "keeps the window hidden with --minimized"; else ok "keeps the window hidden with --minimized"; fi
timeout 20 "$astel" > "$work/second.out" 2>&1
rc=$?
if [ "$rc" -eq 0 ]; then ok "a second start exits 0"; else bad "a second start exits 0 (got $rc)"; fi
if wait_for 10 mapped; then ok "the second start shows the first one's window"; else bad "the second start shows the first one's window"; fi
if kill -0 "$pid" 2>/dev/null; then ok "the first instance keeps running"; else bad "the first instance keeps running"; fi
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null

if [ "$fail" -gt 0 ]; then
  for f in first.out min.out second.out; do echo "--- $f"; cat "$work/$f"; done
fi
echo "desktop: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
INNER

cd "$work"
SHOT_COPY="$build/desktop-smoke.png" NO_AT_BRIDGE=1 HOME="$work/home" APPDATA="$work/appdata" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache" \
  timeout 180 xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- \
  bash "$work/inner.sh" "$build/astel" "$work" 2> >(grep -v -e 'dbus-daemon' -e 'SpiRegistry' >&2)
