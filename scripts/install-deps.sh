#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the programs need.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-multimedia-dev qcoro-qt6-dev
  qt6-websockets-dev libqrencode-dev
  libssl-dev libsodium-dev node-tweetnacl # TLS keys, sealed datagrams, the sealed page
  nodejs # the web remote page's seal checked against the desktop's in its unit test
  libgl-dev libx11-dev libxtst-dev libxfixes-dev libxcursor-dev
  # run time: Qt platform plugins, audio output, fonts
  qt6-qpa-plugins libqt6svg6 qt6-image-formats-plugins fonts-dejavu-core
  libqt6multimedia6 gstreamer1.0-plugins-base
  fonts-noto-color-emoji
  # the update installer hands the package to the desktop (xdg-open)
  xdg-utils
  # tests and tools the program calls
  xvfb xauth xdotool x11-utils xinput trayer ffmpeg pulseaudio-utils pulseaudio
  iproute2 iputils-ping socat netcat-openbsd curl procps time
  tcpdump # what someone on the network sees, in the sealed end-to-end test
  imagemagick # screenshots of the phone program in its end-to-end test
  chromium zbar-tools # the web remote's page in a real browser, its QR code read back
  # the Debian package (dpkg-shlibdeps, lintian, desktop-file-validate) and the
  # private session bus of the portal tests
  dpkg-dev lintian desktop-file-utils dbus
  # the fuzz targets: libFuzzer and the sanitizers come with clang's runtime
  clang libclang-rt-14-dev
  # seeding the fuzz corpora from real traffic (fuzz/capture_seeds.py)
  strace
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
