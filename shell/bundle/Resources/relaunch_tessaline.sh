#!/bin/sh
# Starts the application bundle "$1" again once the process that started this script has gone.
# That process keeps the write end of our standard input open until it exits, so the end of
# standard input is the moment it has gone.
#
# Headless runs: the new process reads $VXSTANDIN_EVENTS_AFTER_RELAUNCH as its event script (so it
# does not replay the old one's events), and so does every process a relaunch starts after it;
# $VXSTANDIN_RELAUNCH_EXEC = "0" records the relaunch in the journal without starting anything. The
# new process inherits both as they are, so a relaunch of a relaunched process starts one too.
bundle="$1"
cat >/dev/null
if [ -n "$VXSTANDIN_JOURNAL" ]; then
    printf 'relaunch\t%s\n' "$bundle" >>"$VXSTANDIN_JOURNAL"
fi
if [ "$VXSTANDIN_RELAUNCH_EXEC" = "0" ]; then
    exit 0
fi
VXSTANDIN_EVENTS="$VXSTANDIN_EVENTS_AFTER_RELAUNCH"
export VXSTANDIN_EVENTS
exec "$bundle/Contents/MacOS/Tessaline"
