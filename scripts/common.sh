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
VELTO_TEST_PACKAGES=(xvfb xauth dbus gnome-keyring openssl python3 openbox xdotool imagemagick)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# git's messages are checked under a Chinese locale in the tests; the UI runs in any locale.
ensure_locale() {
  if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
    as_root sed -i 's/^# *zh_CN.UTF-8 UTF-8/zh_CN.UTF-8 UTF-8/' /etc/locale.gen
    as_root locale-gen >/dev/null
  fi
}

build_velto() {
  local log="$VELTO_BUILD/build.log"
  mkdir -p "$VELTO_BUILD"
  if ! { cmake -S "$VELTO_ROOT" -B "$VELTO_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
         cmake --build "$VELTO_BUILD"; } >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "build failed (full log: $log)"
    return 1
  fi
}
