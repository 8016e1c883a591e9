#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages. Quick and
# silent when everything is already there.
set -euo pipefail

packages=(cmake g++ g++-multilib clang libclang-rt-14-dev binutils pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev libpng-dev
          libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386
          # the host's frame outputs, and the demo's text
          libsdl2-dev libvncserver-dev libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
          libfreetype-dev:i386 libpng-dev:i386 fonts-dejavu-core
          # the demo's text in composition_bench (native)
          libfreetype-dev
          # the real counterparts the outputs are tested against
          libx11-dev xvfb vncsnapshot ffmpeg jq
          # the platform's own libcutils, liblog and system/core headers (Debian's
          # builds), for the platform preset
          android-libcutils-dev:i386 android-liblog-dev:i386 android-platform-system-core-headers
          # a strict JSON parser for the timelines the tests make
          nlohmann-json3-dev
          # the browser view: the page it serves, and the browser it is tested in
          chromium chromium-driver novnc python3-selenium
          # the keyed tags with which guests bring their buffers back to a new host
          libssl-dev
          # socket activation, and its activator for the tests
          libsystemd-dev systemd
          # the metrics page, and the checker the tests read it with
          prometheus-cpp-dev prometheus
          # the host's composition of the layer lists guests send
          libpixman-1-dev
          # the device build: Android.bp built by mini-soong (with the tools its
          # generated makefile calls), formatted by bpfmt, and analysed by
          # Soong itself, built from its Go packages
          mini-soong dpkg-dev make blueprint-tools
          golang-go golang-android-soong-dev golang-github-google-blueprint-dev
          golang-github-golang-protobuf-1-3-dev)

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  sudo_if_needed dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ] || [ -n "${need_update:-}" ]; then
  echo "setup: installing ${missing[*]:-(none)}" >&2
  sudo_if_needed apt-get update -q
  [ ${#missing[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive sudo_if_needed apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
