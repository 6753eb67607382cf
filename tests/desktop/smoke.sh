#!/usr/bin/env bash
# Smoke test of the real desktop program under Xvfb: it starts, logs, maps its window (not with
# --minimized), renders something, and a second start hands over to the first one and exits 0; the
# window checks (astel-window-check), the tray checks (astel-tray-check) and, under openbox, the frame checks
# (astel-frame-check) pass; a start without a display fails with its reason. Its web process runs in
# bwrap where bwrap works, and where bwrap cannot make its namespaces the window still paints, with one
# warning in the log. What it and WebKit make in the data folder is the user's alone.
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
astel="$1"; work="$2"; check="$3"; tray="$4"; frame="$5"
source "$6"
log_dir="$APPDATA/astel/logs"
pass=0; fail=0
ok() { echo "ok - $1"; pass=$((pass + 1)); }
bad() { echo "not ok - $1"; fail=$((fail + 1)); }

wait_for() {  # seconds, command...
  local t=$(( $1 * 10 )); shift
  for _ in $(seq "$t"); do "$@" && return 0; sleep 0.1; done
  return 1
}
started() { grep -qs "Astel запущен успешно" "${1:-$log_dir}"/app.log.*; }
unsandboxed_line="WARN astel_lib::shell: Веб-процесс работает без песочницы: "
mapped() { xdotool search --onlyvisible --name "Почтовый клиент" >/dev/null 2>&1; }

# 1. A plain start shows the window and renders the page.
"$astel" > "$work/first.out" 2>&1 &
pid=$!
if wait_for 30 started; then ok "writes its start line to the log"; else bad "writes its start line to the log"; fi
if wait_for 15 mapped; then ok "maps its window"; else bad "maps its window"; fi
# The page paints once WebKit's processes are up; on a busy machine that can take a while.
painted() {
  import -window root "$work/shot.png" 2>/dev/null
  colors=$(identify -format '%k' "$work/shot.png" 2>/dev/null || echo 0)
  [ "$colors" -gt 16 ]
}
colors=0
wait_for 30 painted
cp "$work/shot.png" "$SHOT_COPY" 2>/dev/null || true
if [ "$colors" -gt 16 ]; then ok "screenshot is not blank ($colors colours)"; else bad "screenshot is not blank ($colors colours)"; fi
if grep -qs "WARN astel_lib: Не удалось создать иконку в трее: на шине нет StatusNotifierWatcher" "$log_dir"/app.log.*; then
  ok "without a StatusNotifierWatcher it starts and logs that there is no tray"
else
  bad "without a StatusNotifierWatcher it starts and logs that there is no tray"
fi
# The page that renders mail runs in bwrap, or, where bwrap cannot work here, the log says it does not.
wp=$(web_process_of "$pid")
if bwrap_works; then
  if [ -n "$wp" ] && sandboxed "$pid" "$wp" "$APPDATA/astel" && ! grep -qs "$unsandboxed_line" "$log_dir"/app.log.*; then
    ok "the web process runs in bwrap, in namespaces of its own, without sight of the database"
  else
    bad "the web process runs in bwrap, in namespaces of its own, without sight of the database (web process ${wp:-none})"
  fi
else
  if [ "$(cat "$log_dir"/app.log.* 2>/dev/null | grep -c "$unsandboxed_line")" = 1 ]; then
    ok "bwrap cannot work here: the program says once that its web process runs without the sandbox"
  else
    bad "bwrap cannot work here: the program says once that its web process runs without the sandbox"
  fi
fi
kill "$pid"; wait "$pid" 2>/dev/null
rm -f "$log_dir"/app.log.*

# 1b. Where bwrap cannot make its namespaces (here: without CAP_SYS_ADMIN, as in a container that lacks
# it) the window still paints, the web process runs unwrapped and the log says so once.
if [ "$(id -u)" -eq 0 ] && bwrap_works; then
  no_ns="$work/no-namespaces-appdata"
  APPDATA="$no_ns" setpriv --bounding-set -sys_admin --inh-caps -sys_admin "$astel" > "$work/no-namespaces.out" 2>&1 &
  pid=$!
  up_or_gone() { started "$no_ns/astel/logs" || ! kill -0 "$pid" 2>/dev/null; }
  colors=0
  wait_for 30 up_or_gone && kill -0 "$pid" 2>/dev/null && wait_for 15 mapped && wait_for 30 painted
  cp "$work/shot.png" "$SHOT_COPY.unsandboxed.png" 2>/dev/null || true
  wp=$(web_process_of "$pid")
  said=$(grep -h "$unsandboxed_line" "$no_ns/astel/logs"/app.log.* 2>/dev/null)
  if [ "$colors" -gt 16 ] && [ -n "$wp" ] && unwrapped "$pid" "$wp" && [ "$(echo "$said" | grep -c bwrap)" = 1 ]; then
    ok "where bwrap cannot make namespaces the window paints without the sandbox and says so once"
  else
    bad "where bwrap cannot make namespaces the window paints without the sandbox and says so once ($colors colours, web process ${wp:-none}, log: ${said:-nothing}; $(tail -n1 "$work/no-namespaces.out"))"
  fi
  kill "$pid"; wait "$pid" 2>/dev/null
else
  echo "# skipped: taking bwrap's namespaces away needs root where bwrap works"
fi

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

# 3. The real window's own checks: event payloads as the page gets them, closing without a tray.
APPDATA="$work/check-appdata" "$check" > "$work/check.out" 2>&1
while IFS= read -r line; do
  case "$line" in
    "ok - "*) ok "${line#ok - }" ;;
    "not ok - "*) bad "${line#not ok - }" ;;
  esac
done < "$work/check.out"
grep -q "^window check: " "$work/check.out" || bad "the window check ran to its end"

# 3b. The tray against the test's own StatusNotifierWatcher; its quit entry ends it with 0.
APPDATA="$work/tray-appdata" "$tray" > "$work/tray.out" 2>&1
rc=$?
while IFS= read -r line; do
  case "$line" in
    "ok - "*) ok "${line#ok - }" ;;
    "not ok - "*) bad "${line#not ok - }" ;;
  esac
done < "$work/tray.out"
if [ "$rc" -eq 0 ] && grep -q "^tray check: quitting" "$work/tray.out"; then ok "«Выход» ends the process with 0"; else bad "«Выход» ends the process with 0 (exit $rc)"; fi

# 3c. The window's frame under a window manager (openbox, for this step only), by real pointer input.
openbox > "$work/openbox.out" 2>&1 &
wm=$!
# A window manager that has taken the screen names itself on the root window.
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
wait_for 30 wm_up || bad "openbox takes the screen"
APPDATA="$work/frame-appdata" "$frame" > "$work/frame.out" 2>&1
while IFS= read -r line; do
  case "$line" in
    "ok - "*) ok "${line#ok - }" ;;
    "not ok - "*) bad "${line#not ok - }" ;;
  esac
done < "$work/frame.out"
grep -q "^frame check: " "$work/frame.out" || bad "the frame check ran to its end"
kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null

# 4. A start that cannot open a display ends with the start-up failure text.
env -u DISPLAY -u WAYLAND_DISPLAY "$astel" > "$work/nodisplay.out" 2>&1
rc=$?
if [ "$rc" -ne 0 ] && head -n1 "$work/nodisplay.out" | grep -q "^Ошибка при запуске приложения Astel: "; then
  ok "a failed start says why"
else
  bad "a failed start says why (exit $rc)"
fi

# 5. The page's local storage outlives a restart: the theme chosen with the theme button (system, then
# light, then dark) is the theme at the next start. The window sits at the screen's corner (no window
# manager), so the button is in its title bar, left of Настройки.
brightness() { convert "$work/shot.png" -colorspace Gray -format "%[fx:int(255*p{$1,$2})]" info: 2>/dev/null || echo -1; }
dark() { import -window root "$work/shot.png" 2>/dev/null; b=$(brightness 100 400); [ "$b" -ge 0 ] && [ "$b" -lt 60 ]; }
# The theme as the page stored it: WebKit keeps local storage in SQLite (and its log), values in UTF-16.
stored() {
  local utf16; utf16=$(printf '%s' "$1" | sed 's/./&\\x00/g')
  cat "$APPDATA/astel/webview/data/localstorage/astel_app_0.localstorage"* 2>/dev/null | LC_ALL=C grep -qaP "$utf16"
}
"$astel" > "$work/theme1.out" 2>&1 &
pid=$!
wait_for 30 started; wait_for 15 mapped; wait_for 30 painted
# Each press waits until the page has stored the theme it chose (local storage is written behind the
# page's back), so the next press and the restart find it there.
for theme in light dark; do
  xdotool mousemove 993 19 click 1
  wait_for 30 stored "$theme"
done
wait_for 15 dark
before=$(brightness 100 400)
kill "$pid"; wait "$pid" 2>/dev/null
"$astel" > "$work/theme2.out" 2>&1 &
pid=$!
wait_for 15 mapped; wait_for 30 painted; wait_for 15 dark
cp "$work/shot.png" "$SHOT_COPY.restarted.png" 2>/dev/null || true
after=$(brightness 100 400)
kill "$pid"; wait "$pid" 2>/dev/null
if [ "$before" -ge 0 ] && [ "$before" -lt 60 ] && [ "$after" -ge 0 ] && [ "$after" -lt 60 ]; then
  ok "the dark theme chosen before a restart is there after it"
else
  bad "the dark theme chosen before a restart is there after it (brightness $before, then $after)"
fi
if [ -s "$APPDATA/astel/webview/data/localstorage/astel_app_0.localstorage" ] && [ "$(stat -c %a "$APPDATA/astel/webview")" = 700 ]; then
  ok "local storage is kept in the data folder, which is private"
else
  bad "local storage is kept in the data folder, which is private"
fi

# Folders 0700 and files 0600 throughout, those WebKit makes (its caches, the HSTS database) among them.
loose=$(find "$APPDATA/astel" ! -type l -perm /077 -printf '%m %P\n')
if [ -f "$APPDATA/astel/webview/cache/hsts-storage.sqlite" ] && [ -z "$loose" ]; then
  ok "everything in the data folder is the user's alone, WebKit's own files among them"
else
  bad "everything in the data folder is the user's alone, WebKit's own files among them: ${loose:-no HSTS database}"
fi

if [ "$fail" -gt 0 ]; then
  for f in first.out min.out no-namespaces.out second.out check.out tray.out frame.out nodisplay.out; do echo "--- $f"; cat "$work/$f" 2>/dev/null; done
fi
echo "desktop: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
INNER

cd "$work"
smoke=0
link=0
SHOT_COPY="$build/desktop-smoke.png" NO_AT_BRIDGE=1 HOME="$work/home" APPDATA="$work/appdata" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache" \
  timeout 900 xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- \
  bash "$work/inner.sh" "$build/astel" "$work" "$build/astel-window-check" "$build/astel-tray-check" "$build/astel-frame-check" "$root/tests/desktop/web_process.sh" 2> >(grep -v -e 'dbus-daemon' -e 'SpiRegistry' >&2) || smoke=$?
# A link in a message's frame, clicked in the real window (a display and a Dovecot of its own).
"$root/tests/desktop/frame_link.sh" "$build" || link=$?
# The right-click menu and WebKit's downloads; the umask of what the window starts (each a display of its own).
menu=0
"$root/tests/desktop/page_menu.sh" "$build" || menu=$?
umask_rc=0
"$root/tests/desktop/umask.sh" "$build" || umask_rc=$?
[ "$smoke" -eq 0 ] && [ "$link" -eq 0 ] && [ "$menu" -eq 0 ] && [ "$umask_rc" -eq 0 ]
