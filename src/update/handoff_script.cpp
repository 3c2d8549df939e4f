/*
 * Keeps the update helper's shell script as a constant inside the program and hands out a view of
 * it, valid for as long as the program runs.
 */
#include "update/handoff_script.hpp"

namespace korvel::update {

namespace {

// The text starts right after the opening bracket because "#!" must be the first two bytes of the
// script. In swap, only the final mv changes what $exe names, so a failed copy or backup leaves
// the old program there, and exec mode then starts whichever version is in place. The wait is 1200
// rounds of half a second.
constexpr std::string_view kScript = R"SH(#!/bin/sh
# Puts a verified new Korvel executable in place once the server has ended,
# then starts the program again. Written and started by the server; deletes
# itself and the staged executable.
pid=$1 staged=$2 exe=$3 log=$4 mode=$5
shift 5
script=$0
if (: >>"$log") 2>/dev/null; then
  exec 2>>"$log"
fi

note() {
  printf '%s update_helper %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$1" >>"$log" 2>/dev/null
}

cleanup() {
  rm -f "$staged" "$script"
}

# 1. Wait for the server, only while that pid still runs our executable.
waited=0
while [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ]; do
  if [ "$waited" -ge 1200 ]; then
    note "the server did not end: update abandoned"
    cleanup
    exit 1
  fi
  sleep 0.5
  waited=$((waited + 1))
done

# 2. The new executable next to the old one (same folder, so the rename is
# atomic), the old one kept as .previous, then the rename over it.
new="$exe.new.$$"
swap() {
  cp "$staged" "$new" || return 1
  chmod 755 "$new" || return 1
  rm -f "$exe.previous"
  ln "$exe" "$exe.previous" 2>/dev/null || cp -p "$exe" "$exe.previous" || return 1
  mv -f "$new" "$exe" || return 1
}
if swap; then
  note "installed"
else
  rm -f "$new"
  note "failed: the previous version stays in place"
fi

# 3. The program again, the way it was running (under systemd, the unit's
# Restart= brings it back).
if [ "$mode" = exec ]; then
  "$exe" "$@" </dev/null >>"$log" 2>&1 &
fi
cleanup
)SH";

}  // namespace

std::string_view HandoffScript() { return kScript; }

}  // namespace korvel::update
