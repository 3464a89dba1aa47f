#!/bin/sh
# Starts the application bundle "$1" again for the processor architecture "$2" once the process
# that started this script has gone (the end of standard input, as for relaunch_tessaline.sh).
# This platform runs one architecture, so the bundle simply starts again.
bundle="$1"
architecture="$2"
cat >/dev/null
if [ -n "$VXSTANDIN_JOURNAL" ]; then
    printf 'rosetta\t%s\t%s\n' "$bundle" "$architecture" >>"$VXSTANDIN_JOURNAL"
fi
if [ "$VXSTANDIN_RELAUNCH_EXEC" = "0" ]; then
    exit 0
fi
VXSTANDIN_EVENTS="$VXSTANDIN_EVENTS_AFTER_RELAUNCH"
export VXSTANDIN_EVENTS
exec "$bundle/Contents/MacOS/Tessaline"
