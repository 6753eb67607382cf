#!/usr/bin/env bash
# Screenshots of the real window (WebKitGTK under Xvfb) at 1200x800 and 800x600, in the light and the
# dark theme: the main screen, the composer and the dialogs, written to <build>/screenshots/window-*.png.
# With a back end that lists accounts, the data folder is first filled by astel-testhost from a private
# Dovecot (three accounts with mail), so the window also shows several accounts and the unified view. Then the Chromium ones:
# node tests/e2e/screenshots.mjs.
# Usage: tests/desktop/screenshots.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
out="$build/screenshots"
mkdir -p "$out"
work="$(mktemp -d /tmp/astel-shots.XXXXXX)"
trap 'sleep 1; rm -rf "$work" 2>/dev/null || true' EXIT

cat > "$work/inner.sh" <<'INNER'
set -uo pipefail
build="$1"; work="$2"; out="$3"; root="$4"

wait_for() {  # seconds, command...
  local t=$(( $1 * 10 )); shift
  for _ in $(seq "$t"); do "$@" && return 0; sleep 0.1; done
  return 1
}
window() { xdotool search --onlyvisible --name "Почтовый клиент" 2>/dev/null | head -n1; }
painted() {
  local id; id=$(window) || return 1
  [ -n "$id" ] || return 1
  import -window "$id" "$work/probe.png" 2>/dev/null || return 1
  [ "$(identify -format '%k' "$work/probe.png" 2>/dev/null || echo 0)" -gt 16 ]
}

# Fills APPDATA through the test host: three accounts on one Dovecot, each with a few messages.
seed() {
  local appdata="$1"
  coproc DV { "$build/tests/astel-e2e-dovecot"; }
  local first; read -r first <&"${DV[0]}"
  local port ca; port=$(echo "$first" | sed 's/.*"port":\([0-9]*\).*/\1/'); ca=$(echo "$first" | sed 's/.*"ca":"\([^"]*\)".*/\1/')
  ask() { echo "$1" >&"${DV[1]}"; local a; read -r a <&"${DV[0]}"; }
  local subjects=("Отчёт за квартал" "Встреча в четверг" "Выписка по счёту" "Фотографии с дачи" "Договор аренды")
  for u in anna work family; do
    ask "{\"op\":\"add_user\",\"user\":\"$u@example.test\",\"password\":\"secret\"}"
    ask "{\"op\":\"create_mailbox\",\"user\":\"$u@example.test\",\"mailbox\":\"Проекты\"}"
    for s in "${subjects[@]}"; do
      raw=$(printf 'From: Игорь Смирнов <igor@example.test>\\r\\nTo: %s@example.test\\r\\nSubject: %s\\r\\nDate: %s\\r\\nContent-Type: text/plain; charset=utf-8\\r\\n\\r\\nТекст письма «%s».\\r\\n' "$u" "$s" "$(date -R)" "$s")
      ask "{\"op\":\"inject\",\"user\":\"$u@example.test\",\"mailbox\":\"INBOX\",\"raw\":\"$raw\"}"
    done
  done
  # The newest of the first account: a newsletter wider than the reader (a fixed-width header image and rule).
  local banner; banner=$(convert -size 576x40 gradient:'#2a6f97-#f4a261' gif:- | base64 -w0)
  local wide="<table><tr><td><img width='576' height='40' alt='шапка' src='data:image/gif;base64,$banner'><h1><a href='https://example.org/week'>Лучшее за неделю</a></h1><p>Десять статей, которые стоит прочитать на выходных.</p><hr width='576'></td></tr></table>"
  raw=$(printf 'From: Рассылка <news@example.test>\\r\\nTo: anna@example.test\\r\\nSubject: Широкая рассылка\\r\\nDate: %s\\r\\nContent-Type: text/html; charset=utf-8\\r\\n\\r\\n%s\\r\\n' "$(date -R -d '+1 min')" "$wide")
  ask "{\"op\":\"inject\",\"user\":\"anna@example.test\",\"mailbox\":\"INBOX\",\"raw\":\"$raw\"}"
  APPDATA="$appdata" ASTEL_TEST_CA="$ca" "$build/astel-testhost" > "$work/testhost.out" 2>&1 &
  local th=$!
  wait_for 20 grep -q '"port"' "$work/testhost.out"
  local hp key; hp=$(sed 's/.*"port":\([0-9]*\).*/\1/' "$work/testhost.out" | head -n1); key=$(sed 's/.*"key":"\([^"]*\)".*/\1/' "$work/testhost.out" | head -n1)
  call() { curl -s -H "X-Astel-Key: $key" -H 'Content-Type: application/json' -d "$1" "http://127.0.0.1:$hp/__astel/invoke"; }
  local listed; listed=$(call '{"cmd":"accounts_list","args":{}}')
  local ok=1
  case "$listed" in *'"ok":true'*) ;; *) ok=0 ;; esac
  if [ "$ok" = 1 ]; then
    local i=0
    for u in anna work family; do
      i=$((i + 1))
      name=$(echo "Анна Петрова|Анна — работа|" | cut -d'|' -f"$i")
      call "{\"cmd\":\"accounts_add_password\",\"args\":{\"params\":{\"email\":\"$u@example.test\",\"displayName\":\"$name\",\"provider\":\"imap_generic\",\"imapHost\":\"127.0.0.1\",\"imapPort\":$port,\"smtpHost\":\"127.0.0.1\",\"smtpPort\":465,\"password\":\"secret\"}}}" > /dev/null
      call "{\"cmd\":\"sync_now\",\"args\":{\"accountId\":$i}}" > /dev/null
    done
    # Bodies are cached once opened; the window cannot reach this Dovecot (it trusts no test CA).
    for id in $(seq 1 16); do call "{\"cmd\":\"messages_get_body\",\"args\":{\"messageId\":$id}}" > /dev/null; done
  fi
  kill "$th"; wait "$th" 2>/dev/null
  exec {DV[1]}>&-; wait "$DV_PID" 2>/dev/null
  return $((1 - ok))
}

shoot() {  # name; the window is up
  local id; id=$(window)
  for size in 1200x800 800x600; do
    xdotool windowsize "$id" "${size%x*}" "${size#*x}"
    sleep 1.5
    import -window "$id" "$out/window-$1-$size.png"
    echo "$out/window-$1-$size.png"
  done
  xdotool windowsize "$id" 1200 800
  sleep 1.5
}

shoot_small() {  # name; the window is already 800x600
  import -window "$(window)" "$out/window-$1-800x600.png"
  echo "$out/window-$1-800x600.png"
}

menu_shot() {  # x y name; the window is 1200x800 at the screen's corner
  xdotool mousemove "$1" "$2" click 3; sleep 1
  import -window root -crop 1200x800+0+0 "$out/window-$3.png"
  echo "$out/window-$3.png"
  press Escape
}

# The amber bar with the row menu opened on a row just above it, at each size (the menu stays where
# it opened, so it is opened again after the resize).
shoot_menu_over_bar() {  # name
  local id; id=$(window)
  for at in "1200x800 300 660" "800x600 230 465"; do
    set -- "$1" $at
    xdotool windowsize "$id" "${2%x*}" "${2#*x}"
    sleep 1.5
    xdotool mousemove "$3" "$4" click 3; sleep 0.8
    import -window "$id" "$out/window-$1-$2.png"
    echo "$out/window-$1-$2.png"
    press Escape
  done
  xdotool windowsize "$id" 1200 800
  sleep 1.5
}

# A Dovecot whose certificate comes from the peers' test CA, which the window is not told of.
untrusted_server_start() {
  coproc UV { "$build/tests/astel-e2e-dovecot"; }
  local first; read -r first <&"${UV[0]}"
  uv_port=$(echo "$first" | sed 's/.*"port":\([0-9]*\).*/\1/')
}
untrusted_server_stop() { exec {UV[1]}>&-; wait "$UV_PID" 2>/dev/null; }
# Adding an account on it: the check before adding stops at the certificate and says so.
add_untrusted() {  # suffix
  click 105 241
  xdotool type --delay 20 "anna@example.org"
  press Tab Tab Tab Tab
  xdotool type --delay 20 "secret"
  press Return
  # The server fields open with the cursor in the IMAP server's.
  xdotool type --delay 20 "127.0.0.1"
  press Tab ctrl+a
  xdotool type --delay 20 "$uv_port"
  press Tab
  xdotool type --delay 20 "127.0.0.1"
  press Return
  sleep 3
  shoot "dialog-add-account-untrusted$1"
  press Escape
}

start() {  # appdata
  APPDATA="$1" "$build/astel" > "$work/astel.out" 2>&1 &
  pid=$!
  wait_for 30 painted || echo "the window did not paint" >&2
  sleep 1.5
}
stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; }
theme_dark() {  # the theme button cycles system, light, dark; it sits in the title bar, left of Настройки
  xdotool mousemove 993 19 click 1; sleep 0.4; xdotool mousemove 993 19 click 1; sleep 1.5
}

# The composer and the dialogs, reached as a user would: by mouse, and from the settings by keyboard
# (Shift+Tab from the dialog goes to its last buttons: about, feedback, rules, contacts).
press() { xdotool key "$@"; sleep 0.8; }
click() { xdotool mousemove "$1" "$2" click 1; sleep 1; }
from_settings() {  # how many Shift+Tabs, name
  click 1037 19
  for _ in $(seq "$1"); do press shift+Tab; done
  press Return
  shoot "$2"
  press Escape
}
overlays() {  # suffix
  click 900 600
  click 119 69
  shoot "composer$1"
  click 1114 220
  click 1037 19
  shoot "dialog-settings$1"
  press Escape
  from_settings 1 "dialog-about$1"
  from_settings 3 "dialog-rules$1"
  from_settings 4 "dialog-contacts$1"
  # The first account's row sits under the folders the seeded mailbox has; its menu opens at the pointer.
  xdotool mousemove 86 472 click 3; sleep 0.8
  click 140 490
  shoot "dialog-account-settings$1"
  press Escape
  # An address of no known provider: adding it opens the server fields with what to fill in.
  click 105 600
  xdotool type --delay 20 "anna@example.org"
  press Tab Tab Tab Tab
  xdotool type --delay 20 "secret"
  press Return
  sleep 2
  shoot "dialog-add-account-manual$1"
  press Escape
  # The same, with the error raised in the small window, where the dialog is taller than the window.
  click 105 600
  xdotool type --delay 20 "anna@example.org"
  press Tab Tab Tab Tab
  xdotool type --delay 20 "secret"
  xdotool windowsize "$(window)" 800 600; sleep 1.5
  press Return
  sleep 2
  shoot_small "dialog-add-account-manual-small$1"
  press Escape
  xdotool windowsize "$(window)" 1200 800; sleep 1.5
  # The newsletter on top of the list, wider than the reader.
  click 430 192
  sleep 1
  shoot "reader-wide-html$1"
  # The right-click menu on the newsletter's link in its frame (the whole screen: the menu is a window of its own).
  menu_shot 720 300 "menu-link$1"
  # A search past the box's bounds says why it did not run; the box is emptied after.
  click 430 68
  xdotool type --delay 5 "$(printf 'отчёт %.0s' $(seq 21))"
  sleep 1.5
  shoot "search-refused$1"
  menu_shot 430 68 "menu-search$1"
  click 430 68
  press ctrl+a BackSpace
  sleep 1
}

untrusted_server_start
start "$work/empty"
shoot no-account
click 105 241
shoot dialog-add-account
press Escape
add_untrusted ""
theme_dark
shoot no-account-dark
click 105 241
shoot dialog-add-account-dark
press Escape
add_untrusted -dark
stop
untrusted_server_stop

if seed "$work/full"; then
  start "$work/full"
  shoot several-accounts
  overlays ""
  theme_dark
  shoot several-accounts-dark
  overlays -dark
  stop
  # The unified view: the setting is stored, and the window reads it at its next start.
  sqlite3 "$work/full/astel/astel.db" "INSERT INTO app_settings (id, data) VALUES (1, '{\"language\":\"ru\",\"theme\":\"system\",\"syncIntervalSecs\":300,\"undoSendSecs\":10,\"notificationsEnabled\":true,\"downloadDir\":null,\"messageListDensity\":\"comfortable\",\"unifiedInbox\":true,\"threadsEnabled\":true,\"minimizeToTray\":true}') ON CONFLICT (id) DO UPDATE SET data = json_set(data, '\$.unifiedInbox', json('true'))"
  start "$work/full"
  shoot unified-view-dark
  # A message to the accounts' SMTP port, where nothing listens: after the undo window the outbox puts
  # it off, and the amber bar names the next try. Last, as the bar stays until the message's next result.
  click 119 69
  xdotool type --delay 20 "nobody@example.org"
  click 800 369
  xdotool type --delay 20 "Отчёт за квартал"
  press ctrl+Return
  sleep 14
  shoot send-queued-dark
  shoot_menu_over_bar send-queued-row-menu-dark
  click 119 69
  shoot send-queued-composer-dark
  click 1114 220
  theme_dark  # two more steps of the cycle: from dark by way of system to light
  xdotool mousemove 900 400; sleep 1  # off the button, so its tooltip goes
  shoot send-queued
  shoot_menu_over_bar send-queued-row-menu
  click 119 69
  shoot send-queued-composer
  click 1114 220
  stop
else
  echo "the back end lists no accounts yet: only the states without one" >&2
fi
INNER

cd "$work"
NO_AT_BRIDGE=1 HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CACHE_HOME="$work/home/.cache" \
  timeout 480 xvfb-run -a -s "-screen 0 1400x1000x24" "$root/tests/peers/secret_service.sh" \
  bash "$work/inner.sh" "$build" "$work" "$out" "$root" 2> >(grep -v -e 'dbus-daemon' -e 'SpiRegistry' >&2)
