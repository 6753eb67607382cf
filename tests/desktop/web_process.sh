# Where the web process of a running program is, for the desktop tests (sourced by smoke.sh and frame_link.sh).

# Whether bwrap can make here the namespaces and mounts that WebKit gives its web process.
bwrap_works() {
  bwrap --ro-bind / / --dev /dev --proc /proc --tmpfs /tmp --unshare-uts --unshare-ipc --unshare-pid --unshare-net \
    true >/dev/null 2>&1
}

parent_of() { awk '/^PPid:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

# The pids from the program's child up to the web process wp (the program's own pid left out);
# nothing when wp does not descend from the program.
line_below() {  # program wp
  local p="$2" line=""
  while [ -n "$p" ] && [ "$p" -gt 1 ]; do
    if [ "$p" = "$1" ]; then echo "$line"; return 0; fi
    line="$p $line"
    p=$(parent_of "$p")
  done
  return 1
}

# The WebKitWebProcess that the program with this pid started, directly or through bwrap.
web_process_of() {  # program
  local wp
  for wp in $(pgrep -f '/WebKitWebProcess '); do
    [ "$(cat "/proc/$wp/comm" 2>/dev/null)" = WebKitWebProces ] || continue  # not bwrap's own line
    line_below "$1" "$wp" >/dev/null && { echo "$wp"; return 0; }
  done
  return 1
}

# Whether the web process wp of the program runs in bwrap: a bwrap between the two, namespaces of its own
# (processes, network, mounts), and the program's database out of its sight (data_folder/astel.db).
sandboxed() {  # program wp data_folder
  local p wrapped=no ns
  for p in $(line_below "$1" "$2"); do
    [ "$p" != "$2" ] && [ "$(cat "/proc/$p/comm" 2>/dev/null)" = bwrap ] && wrapped=yes
  done
  [ "$wrapped" = yes ] || return 1
  for ns in pid net mnt; do
    [ "$(readlink "/proc/$2/ns/$ns")" != "$(readlink "/proc/$1/ns/$ns")" ] || return 1
  done
  [ -e "$3/astel.db" ] && [ ! -e "/proc/$2/root$3/astel.db" ]
}

# Whether the web process wp is the program's own child, with no bwrap around it.
unwrapped() {  # program wp
  [ "$(parent_of "$2")" = "$1" ]
}
