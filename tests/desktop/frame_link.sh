#!/usr/bin/env bash
# A link clicked inside a message's frame in the real window (WebKitGTK under Xvfb) reaches
# shell_open_url and the desktop's https handler: the data folder is filled by astel-testhost from a
# private Dovecot (one account, one HTML message whose body is already fetched), the desktop's handler
# for https is a script that writes down what it was given, and xdotool clicks the message and then
# the link in its frame, with the window's web process in bwrap where bwrap works.
# Usage: tests/desktop/frame_link.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
work="$(mktemp -d /tmp/astel-link.XXXXXX)"
trap 'sleep 1; rm -rf "$work" 2>/dev/null || true' EXIT
# The desktop's https handler for this run: a script that writes down what it was given.
cat > "$work/browser.sh" <<EOF2
#!/bin/sh
printf '%s\n' "\$1" >> "$work/opened.txt"
EOF2
chmod +x "$work/browser.sh"

cat > "$work/inner.sh" <<'INNER'
set -uo pipefail
build="$1"; work="$2"
source "$3"
wait_for() {  # seconds, command...
  local t=$(( $1 * 10 )); shift
  for _ in $(seq "$t"); do "$@" && return 0; sleep 0.1; done
  return 1
}
window() { xdotool search --onlyvisible --name "Почтовый клиент" 2>/dev/null | head -n1; }
# Whether the window shows, in the box w h x y of it, text (many colours), or colour (#rrggbb) on at
# least n pixels.
shows_text() { import -window "$id" -crop "$1x$2+$3+$4" +repage "$work/probe.png" 2>/dev/null && [ "$(identify -format '%k' "$work/probe.png")" -gt 16 ]; }
shows_colour() {
  import -window "$id" -crop "$1x$2+$3+$4" +repage "$work/probe.png" 2>/dev/null &&
    [ "$(convert "$work/probe.png" -fuzz 15% -fill white -opaque "$5" -fill black +opaque white -format '%[fx:int(mean*w*h)]' info:)" -ge "$6" ]
}
# The run's HOME is the key store's own, so the handler is registered here.
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
printf '[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s/browser.sh %%u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n' \
  "$work" > "$XDG_DATA_HOME/applications/astel-test-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/https=astel-test-browser.desktop\nx-scheme-handler/http=astel-test-browser.desktop\n' \
  > "$XDG_CONFIG_HOME/mimeapps.list"

coproc DV { "$build/tests/astel-e2e-dovecot"; }
read -r first <&"${DV[0]}"
port=$(echo "$first" | sed 's/.*"port":\([0-9]*\).*/\1/'); ca=$(echo "$first" | sed 's/.*"ca":"\([^"]*\)".*/\1/')
ask() { echo "$1" >&"${DV[1]}"; local a; read -r a <&"${DV[0]}"; }
ask '{"op":"add_user","user":"link@example.test","password":"secret"}'
words=$(printf 'Ссылка %.0s' $(seq 60))
html="<h1><a href=\\\"https://example.com/from-the-frame?x=1\\\">$words</a></h1>"
raw="From: Igor <igor@example.test>\\r\\nTo: link@example.test\\r\\nSubject: Link\\r\\nDate: $(date -R)\\r\\nContent-Type: text/html; charset=utf-8\\r\\n\\r\\n$html\\r\\n"
ask "{\"op\":\"inject\",\"user\":\"link@example.test\",\"mailbox\":\"INBOX\",\"raw\":\"$raw\"}"

APPDATA="$work/data" ASTEL_TEST_CA="$ca" "$build/astel-testhost" > "$work/testhost.out" 2>&1 &
th=$!
wait_for 20 grep -q '"port"' "$work/testhost.out"
hp=$(sed 's/.*"port":\([0-9]*\).*/\1/' "$work/testhost.out" | head -n1); key=$(sed 's/.*"key":"\([^"]*\)".*/\1/' "$work/testhost.out" | head -n1)
call() { curl -s -H "X-Astel-Key: $key" -H 'Content-Type: application/json' -d "$1" "http://127.0.0.1:$hp/__astel/invoke"; }
call "{\"cmd\":\"accounts_add_password\",\"args\":{\"params\":{\"email\":\"link@example.test\",\"displayName\":\"Link\",\"provider\":\"imap_generic\",\"imapHost\":\"127.0.0.1\",\"imapPort\":$port,\"smtpHost\":\"127.0.0.1\",\"smtpPort\":465,\"password\":\"secret\"}}}" > /dev/null
call '{"cmd":"sync_now","args":{"accountId":1}}' > /dev/null
inbox=$(call '{"cmd":"folders_list","args":{"accountId":1}}' | python3 -c 'import json,sys; print(next(f["id"] for f in json.load(sys.stdin)["value"] if f["role"] == "inbox"))')
msg=$(call "{\"cmd\":\"messages_list\",\"args\":{\"folderId\":$inbox,\"offset\":0,\"limit\":10}}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["value"][0]["id"])')
# The body is fetched now, so the window opens it from the cache.
body=$(call "{\"cmd\":\"messages_get_body\",\"args\":{\"messageId\":$msg}}"); case "$body" in *'"ok":true'*) ;; *) echo "the body was not fetched (message $msg): $body" >&2 ;; esac
kill "$th"; wait "$th" 2>/dev/null

APPDATA="$work/data" ASTEL_TEST_CA="$ca" "$build/astel" > "$work/astel.out" 2>&1 &
pid=$!
wait_for 30 window || { echo "not ok - the window shows"; exit 1; }
id=$(window)
xdotool windowsize "$id" 1200 800 >/dev/null; xdotool windowmove "$id" 0 0 >/dev/null
sized() { xdotool getwindowgeometry "$id" | grep -q "Geometry: 1200x800"; }
# The first row of the list, once it is drawn there, then the link that fills the top of the frame,
# once the frame has drawn it (the link's blue).
wait_for 30 sized && wait_for 60 shows_text 300 30 330 185 || { echo "not ok - the list shows its first row"; exit 1; }
wp=$(web_process_of "$pid")
sandbox=ok
if bwrap_works && ! { [ -n "$wp" ] && sandboxed "$pid" "$wp" "$work/data/astel"; }; then sandbox=bad; fi
xdotool mousemove --window "$id" 420 200 click 1 >/dev/null
wait_for 60 shows_colour 200 40 660 280 '#3d6db3' 50 || { echo "not ok - the message's frame shows its link"; exit 1; }
xdotool mousemove --window "$id" 760 300 click 1 >/dev/null
wait_for 30 test -s "$work/opened.txt"
import -window "$id" "$work/after.png" 2>/dev/null || true
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
exec {DV[1]}>&-; wait "$DV_PID" 2>/dev/null
got=$(cat "$work/opened.txt" 2>/dev/null || true)
if [ "$sandbox" = bad ]; then
  echo "not ok - the window that opens the message has its web process in bwrap (web process ${wp:-none})"
fi
if [ "$got" = "https://example.com/from-the-frame?x=1" ]; then
  echo "ok - a link clicked in the message frame opens once in the desktop's browser"
else
  echo "not ok - a link clicked in the message frame opens once in the desktop's browser (got: ${got:-nothing})"
  cp "$work/after.png" "$build/frame-link-failure.png" 2>/dev/null || true
  grep -v "peer certificate" "$work/data/astel/logs/"app.log.* >&2 2>/dev/null || true
  exit 1
fi
[ "$sandbox" = ok ]
INNER

cd "$work"
NO_AT_BRIDGE=1 timeout 600 xvfb-run -a -s "-screen 0 1400x1000x24" "$root/tests/peers/secret_service.sh" \
  bash "$work/inner.sh" "$build" "$work" "$root/tests/desktop/web_process.sh" 2> >(grep -v -e 'dbus-daemon' -e 'SpiRegistry' >&2)
