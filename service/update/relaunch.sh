#!/bin/sh
# Installs a staged Tessel bundle once the running Tessel has quit, then starts the new one.
# Every value arrives as an argument; nothing is ever substituted into this text:
#   1 log file  2 pid to wait for  3 what /proc/<pid>/exe showed when the install began
#   4 staged bundle  5 installed bundle to replace  6 updates folder  7 executable name
# Descriptor 3 holds the updates folder's install lock for as long as this script runs.
LOG=$1
PARENT_PID=$2
PARENT_EXE=$3
STAGED_APP=$4
TARGET_APP=$5
UPDATES_DIR=$6
EXEC_NAME=$7

log() { printf '[%s] %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >>"$LOG"; }
fail() {
  log "FAILED: $1"
  log "hint: staged bundle kept at $STAGED_APP for manual recovery"
  exit 1
}

log "=== relaunch begin (script pid $$, parent=$PARENT_PID) ==="
log "staged=$STAGED_APP"
log "target=$TARGET_APP"
log "updates_dir=$UPDATES_DIR"

[ -d "$STAGED_APP/Contents/MacOS" ] || fail "staged bundle invalid: $STAGED_APP"
case $EXEC_NAME in '' | */* | . | ..) fail "staged bundle invalid: $STAGED_APP" ;; esac

# The waited-for process is only ours while its executable is still the one we saw: a pid
# that was reused by another program is neither waited for nor signalled (and without that
# record nothing is signalled at all).
parent_alive() {
  kill -0 "$PARENT_PID" 2>/dev/null || return 1
  [ -z "$PARENT_EXE" ] && return 0
  [ "$(readlink "/proc/$PARENT_PID/exe" 2>/dev/null)" = "$PARENT_EXE" ]
}

case $PARENT_PID in '' | *[!0-9]*) PARENT_PID=0 ;; esac
if [ "$PARENT_PID" -gt 1 ]; then
  COUNT=0
  PHASE=0
  while parent_alive; do
    sleep 0.2
    COUNT=$((COUNT + 1))
    if [ $PHASE -eq 0 ] && [ $COUNT -ge 50 ]; then
      log "parent alive after 10s, sending SIGTERM"
      [ -n "$PARENT_EXE" ] && parent_alive && kill -TERM "$PARENT_PID" 2>/dev/null
      PHASE=1
      COUNT=0
    elif [ $PHASE -eq 1 ] && [ $COUNT -ge 15 ]; then
      log "parent alive after SIGTERM, sending SIGKILL"
      [ -n "$PARENT_EXE" ] && parent_alive && kill -KILL "$PARENT_PID" 2>/dev/null
      PHASE=2
    elif [ $PHASE -eq 2 ] && [ $COUNT -ge 25 ]; then
      log "parent still alive after SIGKILL, proceeding anyway"
      break
    fi
  done
  log "parent exited"
else
  log "no parent pid to wait for"
fi
sleep 0.3

OLD_BUNDLE="$TARGET_APP.old-$$-$(date +%s)"
NEW_BUNDLE="$TARGET_APP.new-$$"
TARGET_DIR=$(dirname -- "$TARGET_APP")
mkdir -p -- "$TARGET_DIR" 2>>"$LOG" || fail "cannot create $TARGET_DIR"

# Renames only: the old bundle is moved aside, never deleted, until the new one runs.
swap_same_volume() {
  [ "$(stat -c %d -- "$STAGED_APP" 2>/dev/null)" = "$(stat -c %d -- "$TARGET_DIR" 2>/dev/null)" ] || return 1
  if [ ! -d "$TARGET_APP" ]; then
    mv -T -- "$STAGED_APP" "$TARGET_APP" 2>>"$LOG"
    return
  fi
  mv -T -- "$TARGET_APP" "$OLD_BUNDLE" 2>>"$LOG" || return 1
  mv -T -- "$STAGED_APP" "$TARGET_APP" 2>>"$LOG" && return 0
  log "mv staged->target failed, rolling back"
  mv -T -- "$OLD_BUNDLE" "$TARGET_APP" 2>>"$LOG" || log "ROLLBACK FAILED: old bundle at $OLD_BUNDLE"
  return 1
}

# Another file system: copy beside the target first, then the same renames.
swap_copy() {
  rm -rf -- "$NEW_BUNDLE"
  if ! cp -a -- "$STAGED_APP" "$NEW_BUNDLE" 2>>"$LOG"; then
    rm -rf -- "$NEW_BUNDLE"
    return 1
  fi
  if [ -d "$TARGET_APP" ] && ! mv -T -- "$TARGET_APP" "$OLD_BUNDLE" 2>>"$LOG"; then
    rm -rf -- "$NEW_BUNDLE"
    return 1
  fi
  mv -T -- "$NEW_BUNDLE" "$TARGET_APP" 2>>"$LOG" && return 0
  log "mv new->target failed, rolling back"
  if [ -d "$OLD_BUNDLE" ]; then
    mv -T -- "$OLD_BUNDLE" "$TARGET_APP" 2>>"$LOG" || log "ROLLBACK FAILED: old bundle at $OLD_BUNDLE"
  fi
  rm -rf -- "$NEW_BUNDLE"
  return 1
}

if swap_same_volume; then
  log "swap: rename ok"
elif swap_copy; then
  log "swap: copy ok"
else
  fail "all swap strategies failed"
fi
log "swap complete: $TARGET_APP"

# Start the new main program in its own session, without our lock, and check that it runs.
EXEC_BIN="$TARGET_APP/Contents/MacOS/$EXEC_NAME"
RELAUNCHED=0
if [ -x "$EXEC_BIN" ]; then
  EXPECTED=$(readlink -f -- "$EXEC_BIN")
  setsid "$EXEC_BIN" </dev/null >/dev/null 2>&1 3>&- &
  CHILD=$!
  COUNT=0
  while [ $COUNT -lt 30 ]; do
    sleep 0.2
    COUNT=$((COUNT + 1))
    if [ "$(readlink "/proc/$CHILD/exe" 2>/dev/null)" = "$EXPECTED" ]; then
      RELAUNCHED=1
      break
    fi
  done
else
  log "no executable found at $EXEC_BIN"
fi

if [ $RELAUNCHED -eq 1 ]; then
  log "relaunch: direct exec verified"
  if [ -d "$OLD_BUNDLE" ]; then
    rm -rf -- "$OLD_BUNDLE" 2>>"$LOG" || log "warning: failed to remove old bundle $OLD_BUNDLE"
  fi
  rm -rf -- "$UPDATES_DIR/staged" "$UPDATES_DIR/staged.json" 2>>"$LOG"
  log "SUCCESS: relaunched $TARGET_APP"
  rm -f -- "$0"
  exit 0
fi
fail "swap ok but relaunch could not be verified"
