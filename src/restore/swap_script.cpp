/*
 * Holds, as one constant string, the shell script that replaces the database file while no server
 * has it open. Control runs through swap, which sets a flag after each completed move; when it
 * returns failure, rollback reads those flags to undo just the moves that happened, and the reason
 * goes into the failure record. Both outcomes then reach the same tail, which drops the lock
 * before relaunching, so the new server neither inherits descriptor 9 nor finds the lock still
 * held by the script.
 */
#include "restore/swap_script.hpp"

namespace korvel::restore {

namespace {

// The SH delimiter is needed because the script itself contains )" after the date call, which
// would end a plain raw string; #! must directly follow the opening parenthesis to be the file's
// first bytes. Flags are set only after their mv succeeds: if flock times out after 60 seconds,
// all are 0, so rollback moves nothing and records rollback=ok. If the marker fails, swapped=1 and
// moved=1: the backup first returns to the staged path, freeing the database path for the
// original. The failure record is renamed from a .tmp file, so a reader finds it complete.
constexpr std::string_view kScript = R"SH(#!/bin/sh
# Swaps a restored Korvel database in once the server has ended, then starts
# the server again. Written and started by the server; deletes itself.
pid=$1 staged=$2 db=$3 marker=$4 failed=$5 log=$6 lock=$7 mode=$8 exe=$9
shift 9
script=$0
old="$db.remplacee"
moved=0 movedwal=0 movedshm=0 swapped=0 reason=
# What the commands below complain about goes to the log too.
if (: >>"$log") 2>/dev/null; then
  exec 2>>"$log"
fi

note() {
  printf '%s restore_helper %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$1" >>"$log" 2>/dev/null
}

# Each step either succeeds or names why it failed and stops the swap. No
# special built-in (":", exec) takes a redirection that may fail: its failure
# would end the script before the original is put back.
swap() {
  # 1. Wait for the server to be gone.
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.5
  done
  # No other server may open the database during the swap.
  if command -v flock >/dev/null 2>&1; then
    # A failed redirection on exec would end the whole script: try it in a subshell first.
    if ! (: >>"$lock") 2>/dev/null; then
      reason="impossible d'ouvrir le verrou du dossier de données"
      return 1
    fi
    exec 9>>"$lock"
    flock -w 60 9 || { reason="le dossier de données est resté occupé par un autre serveur"; return 1; }
  fi
  # 2. The live database and its side files move aside together.
  rm -f "$old" "$old-wal" "$old-shm" || { reason="impossible d'effacer une ancienne base mise de côté"; return 1; }
  mv -f "$db" "$old" || { reason="impossible de mettre de côté la base actuelle"; return 1; }
  moved=1
  if [ -e "$db-wal" ]; then
    mv -f "$db-wal" "$old-wal" || { reason="impossible de mettre de côté le journal de la base actuelle"; return 1; }
    movedwal=1
  fi
  if [ -e "$db-shm" ]; then
    mv -f "$db-shm" "$old-shm" || { reason="impossible de mettre de côté le journal de la base actuelle"; return 1; }
    movedshm=1
  fi
  # 3. The backup takes its place.
  mv -f "$staged" "$db" || { reason="impossible de mettre la sauvegarde en place"; return 1; }
  swapped=1
  # 4. The marker, only after a complete swap.
  true >"$marker" || { reason="impossible d'écrire le témoin de restauration"; return 1; }
  # 5. The replaced database is no longer needed.
  rm -f "$old" "$old-wal" "$old-shm"
  return 0
}

# Puts the original database and its side files back where they were.
rollback() {
  ok=0
  if [ "$swapped" = 1 ]; then
    mv -f "$db" "$staged" 2>/dev/null
  fi
  if [ "$moved" = 1 ]; then
    mv -f "$old" "$db" || ok=1
  fi
  if [ "$movedwal" = 1 ]; then
    mv -f "$old-wal" "$db-wal" || ok=1
  fi
  if [ "$movedshm" = 1 ]; then
    mv -f "$old-shm" "$db-shm" || ok=1
  fi
  return $ok
}

if swap; then
  note "swapped"
else
  note "failed: $reason"
  if rollback; then state=ok; else state=failed; fi
  if ! printf '%s\nrollback=%s\n' "$reason" "$state" >"$failed.tmp" || ! mv -f "$failed.tmp" "$failed"; then
    note "could not record the failure"
  fi
fi

# 6. The server again, the way it was running (under systemd, the unit's
# Restart= brings it back once the lock above is released).
exec 9>&-
if [ "$mode" = exec ]; then
  "$exe" "$@" </dev/null >>"$log" 2>&1 &
fi
rm -f "$script"
)SH";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and callers need not
// copy it.
std::string_view SwapScript() { return kScript; }

}  // namespace korvel::restore
