#!/bin/sh
# Runs a Windows program under Wine for the Windows cross build: the
# emulator that CTest puts before each test program, and that GoogleTest's
# discovery runs with --gtest_list_tests.
#
# Wine's server and its background services (winedevice.exe and the rest)
# outlive the program, and the services inherit the standard streams of
# the run that starts them. If that run's output is a pipe, as it is for
# CTest, they hold the pipe open and the caller waits for its end forever.
# So the server is started for good and the services are started by a
# run of its own with every stream on /dev/null, before the program runs;
# with both already up, each of these steps returns at once.
#
# WINE and WINESERVER name other binaries; WINEPREFIX and WINEDEBUG are
# Wine's own (Wine's debug messages are off unless WINEDEBUG says otherwise).
set -eu
wine=${WINE:-/usr/lib/wine/wine64}
wineserver=${WINESERVER:-/usr/lib/wine/wineserver}
export WINEDEBUG="${WINEDEBUG:--all}"
# The server starts only in an existing prefix folder; Wine fills it in on
# its first run. It fails (status 2) when a server is already running,
# which is as good.
mkdir -p "${WINEPREFIX:-$HOME/.wine}"
"$wineserver" -p </dev/null >/dev/null 2>&1 || :
"$wine" cmd /c exit </dev/null >/dev/null 2>&1 ||
  { echo "run_under_wine.sh: '$wine cmd /c exit' failed: is wine64 installed?" >&2; exit 1; }
exec "$wine" "$@"
