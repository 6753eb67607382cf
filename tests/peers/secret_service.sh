#!/bin/sh
# Runs a command on a private D-Bus session bus, with a temporary HOME, and with an unlocked
# gnome-keyring (default) or with no Secret Service at all (--none).
# Usage: secret_service.sh [--none] command [args...]
set -eu

if [ "${1:-}" = --inside ]; then
  shift
  mode=$1; shift
  if [ "$mode" = keyring ]; then
    printf 'astel-test' | gnome-keyring-daemon --unlock --components=secrets --foreground >"$HOME/keyring.log" 2>&1 &
    daemon=$!
    i=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
      i=$((i + 1))
      if [ "$i" -gt 100 ]; then echo "gnome-keyring did not start" >&2; cat "$HOME/keyring.log" >&2; exit 90; fi
      sleep 0.1
    done
  fi
  rc=0
  "$@" || rc=$?
  if [ "$mode" = keyring ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  exit "$rc"
fi

mode=keyring
if [ "${1:-}" = --none ]; then mode=none; shift; fi

tmp=$(mktemp -d)
# A child of the run (the web view's shader cache, say) may still be writing as the run ends: a
# removal that fails then is tried once more and never changes the run's exit status, which a
# failing command in this trap would under set -e.
trap 'rm -rf "$tmp" 2>/dev/null || { sleep 1; rm -rf "$tmp" 2>/dev/null; } || true' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
# No service directories: nothing is activated on demand, so --none really has no Secret Service.
cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
rc=0
HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/home/.local/share" \
  XDG_CONFIG_HOME="$tmp/home/.config" XDG_CACHE_HOME="$tmp/home/.cache" \
  dbus-run-session --config-file="$tmp/bus.conf" -- "$0" --inside "$mode" "$@" || rc=$?
exit "$rc"
