# Shared by the start and test commands: installs what is missing and builds. Sourced, not run.
set -euo pipefail

VELTO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VELTO_BUILD=${VELTO_BUILD:-$VELTO_ROOT/build}

VELTO_PACKAGES=(
  cmake ninja-build g++ pkg-config git
  libimgui-dev libglfw3-dev libgl-dev libopengl-dev libx11-dev libxcursor-dev libxrandr-dev libfreetype-dev libstb-dev nlohmann-json3-dev libsecret-1-dev
  libgtest-dev googletest
  fonts-noto-cjk locales zenity
)
VELTO_TEST_PACKAGES=(xvfb xauth dbus gnome-keyring openssl python3 openbox xdotool imagemagick bindfs acl)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# One line per stage on the terminal; everything a stage prints goes to a log in the build folder.
stage() { printf '==> %s\n' "$*"; }

# A failed stage shows the end of its log and where the whole log is.
show_failure() {
  local what=$1 log=$2
  echo "---- last lines of $log ----"
  tail -n "${3:-40}" "$log"
  echo "---- $what failed; the whole log: $log"
}

# Reads a command's output and prints a line at every tenth of the way, from the tool's own counts:
# Ninja's [done/total], CTest's "done/total Test", apt's packages fetched and set up. A failed test
# shows at once.
progress_lines() {
  awk '
    function report(kind, done, total,   step) {
      if (total <= 0 || done <= 0) return
      if (total != of[kind]) { of[kind] = total; last[kind] = -1 }
      step = int(done * 10 / total)
      if (step <= last[kind]) return
      last[kind] = step
      printf "    %s %d/%d (%d%%)\n", kind, done, total, int(done * 100 / total)
      fflush()
    }
    /^\[[0-9]+\/[0-9]+\]/ {
      split(substr($0, 2, index($0, "]") - 2), f, "/"); report("built", f[1] + 0, f[2] + 0); next
    }
    $1 ~ /^[0-9]+\/[0-9]+$/ && $2 == "Test" {
      split($1, f, "/"); report("tests done", f[1] + 0, f[2] + 0)
      if ($0 ~ /\*\*\*(Failed|Timeout|Exception)|Not Run/) {
        line = $0; sub(/^ +/, "", line); print "    failed: " line; fflush()
      }
      next
    }
    # apt fetches and sets up every package its summary counts, the upgraded ones too:
    # "3 upgraded, 139 newly installed, 1 reinstalled, 0 downgraded, 0 to remove and 5 not upgraded."
    /^[0-9]+ upgraded, [0-9]+ newly installed, / {
      pkgs = 0; got = 0; setup = 0
      for (i = 1; i < NF; i++) {
        if ($(i + 1) ~ /^(upgraded|reinstalled|downgraded),$/ || ($(i + 1) == "newly" && $(i + 2) == "installed,")) pkgs += $i
      }
      next
    }
    /^Get:[0-9]+ / { got++; report("packages downloaded", got, pkgs); next }
    /^Setting up / { setup++; report("packages set up", setup, pkgs); next }
  '
}

install_missing() {
  local missing=() log="$VELTO_BUILD/install.log"
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  mkdir -p "$VELTO_BUILD"
  stage "installing ${#missing[@]} missing packages (apt-get update, then install; log: $log): ${missing[*]}"
  # A machine that has just booted may be running its daily apt job: wait for its lock, not fail.
  local wait_lock=(-o DPkg::Lock::Timeout=600)
  if ! { as_root apt-get "${wait_lock[@]}" update -q &&
         as_root env DEBIAN_FRONTEND=noninteractive apt-get "${wait_lock[@]}" install -y -q --no-install-recommends "${missing[@]}"; } \
       2>&1 | tee "$log" | progress_lines; then
    show_failure "package installation" "$log"
    return 1
  fi
}

# git's messages are checked under a Chinese locale in the tests; the UI runs in any locale.
ensure_locale() {
  if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
    stage "generating the zh_CN.UTF-8 locale"
    as_root sed -i 's/^# *zh_CN.UTF-8 UTF-8/zh_CN.UTF-8 UTF-8/' /etc/locale.gen
    as_root locale-gen >/dev/null
  fi
}

# The start and the test command share one configuration of build/, tests and benchmarks included:
# the start command then builds only the program, and after a test run finds it up to date. The
# options add test and benchmark targets only; the program's own target is the same in both.
VELTO_CMAKE_OPTIONS=(-DVELTO_TESTS=ON -DVELTO_BENCH=ON)

# Whether build/ was configured as the commands configure it; Ninja itself re-runs CMake when a
# CMakeLists.txt changed, so an up-to-date tree is not configured again.
configured_as_wanted() {
  local cache="$VELTO_BUILD/CMakeCache.txt" type=$1
  [ -f "$VELTO_BUILD/build.ninja" ] && [ -f "$cache" ] || return 1
  grep -qx "CMAKE_BUILD_TYPE:STRING=$type" "$cache" &&
    grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$VELTO_ROOT" "$cache" &&
    grep -qx "VELTO_TESTS:BOOL=ON" "$cache" &&
    grep -qx "VELTO_BENCH:BOOL=ON" "$cache"
}

#   build_velto [target…]   (no target: everything)
build_velto() {
  local log="$VELTO_BUILD/build.log" type="${CMAKE_BUILD_TYPE:-RelWithDebInfo}"
  mkdir -p "$VELTO_BUILD"
  : >"$log"
  if ! configured_as_wanted "$type"; then
    stage "configuring ($type, CMake and Ninja into $VELTO_BUILD; log: $log)"
    if ! cmake -S "$VELTO_ROOT" -B "$VELTO_BUILD" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${VELTO_CMAKE_OPTIONS[@]}" >>"$log" 2>&1; then
      show_failure "configuring" "$log"
      return 1
    fi
  fi
  stage "building${1:+ $*}"
  if ! cmake --build "$VELTO_BUILD" ${1:+--target "$@"} 2>&1 | tee -a "$log" | progress_lines; then
    show_failure "the build" "$log" 60
    return 1
  fi
}
