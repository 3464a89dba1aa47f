#!/bin/sh
# Starts the application bundle "$1" again once the process that started this script has gone.
# That process keeps the write end of our standard input open until it exits, so the end of
# standard input is the moment it has gone.
#
# Headless runs: the new process reads $VXSTANDIN_EVENTS_AFTER_RELAUNCH as its event script (so it
# does not replay the old one's events); $VXSTANDIN_RELAUNCH_EXEC = "0" records the relaunch in
# the journal without starting anything.
bundle="$1"
cat >/dev/null
if [ -n "$VXSTANDIN_JOURNAL" ]; then
    printf 'relaunch\t%s\n' "$bundle" >>"$VXSTANDIN_JOURNAL"
fi
if [ "$VXSTANDIN_RELAUNCH_EXEC" = "0" ]; then
    exit 0
fi
VXSTANDIN_EVENTS="$VXSTANDIN_EVENTS_AFTER_RELAUNCH"
VXSTANDIN_EVENTS_AFTER_RELAUNCH=
VXSTANDIN_RELAUNCH_EXEC=0
export VXSTANDIN_EVENTS VXSTANDIN_EVENTS_AFTER_RELAUNCH VXSTANDIN_RELAUNCH_EXEC
exec "$bundle/Contents/MacOS/Tessaline"
