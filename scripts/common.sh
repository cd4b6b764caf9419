# Sourced by the scripts: build parallelism and the Wine server of the Windows build.

# One compile job per core: every step of this build is CPU-bound and needs well under 1 GB, so
# more jobs than cores only interleave the same work (VYR_JOBS overrides).
VYR_JOBS=${VYR_JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$VYR_JOBS

# The Windows programs run in a Wine prefix that belongs to the build tree.
wine_environment() {
  export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all
  # No Mono or Gecko install prompts, no desktop menu entries: the tests need none of them.
  export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
}

# Starts one wineserver that lives until stop_wine_server, and creates the prefix if it is new.
# A server started by the first Wine program exits a few seconds after its last client: a program
# starting in that moment loses its connection ("recvmsg: Connection reset by peer"), and a server
# started by a test keeps that test's output pipes open after it ended.
start_wine_server() {
  wine_environment
  mkdir -p "$WINEPREFIX"
  wineserver -k >/dev/null 2>&1 || true
  wineserver -p >/dev/null 2>&1 </dev/null || { echo "wine: cannot start wineserver for $WINEPREFIX" >&2; return 1; }
  # The first Wine program of a server starts the prefix's services (winedevice.exe), which keep
  # that program's standard streams open as long as the server lives: let wineboot be that
  # program, with streams that no test waits on.
  local boot=--init
  [[ -f $WINEPREFIX/system.reg ]] && boot=--update
  /usr/lib/wine/wine64 wineboot "$boot" >/dev/null 2>&1 </dev/null ||
    { echo "wine: cannot start the prefix $WINEPREFIX (wineboot $boot)" >&2; return 1; }
}

stop_wine_server() {
  wine_environment
  wineserver -k >/dev/null 2>&1 || true
}
