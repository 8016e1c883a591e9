#!/usr/bin/env bash
# Installs zel-host and its user units for the service manager, or upgrades
# them while a host runs. The binary goes in by a rename: copying over a
# program that runs fails ("Text file busy"), and a copy that a restart
# could start half-written is never in place. The running host keeps its
# own file until it stops; `systemctl --user restart zel-host` starts the
# new one, and the guests bring their buffers back to it.
#
# usage: scripts/install-host.sh [BINARY]   (default build/default/bin/zel-host)
# ZEL_INSTALL_BIN (default ~/.local/bin) and ZEL_INSTALL_UNITS (default
# ~/.config/systemd/user) say where they go.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/default/bin/zel-host}
bin=${ZEL_INSTALL_BIN:-$HOME/.local/bin}
units=${ZEL_INSTALL_UNITS:-$HOME/.config/systemd/user}
[ -x "$binary" ] || { echo "install-host: no zel-host at $binary (build it first: scripts/build.sh)" >&2; exit 1; }
mkdir -p "$bin" "$units"
install -m 0755 "$binary" "$bin/.zel-host.new"
mv -f "$bin/.zel-host.new" "$bin/zel-host"
for unit in zel-host.socket zel-host.service; do
  install -m 0644 "host/systemd/$unit" "$units/.$unit.new"
  mv -f "$units/.$unit.new" "$units/$unit"
done
echo "installed $bin/zel-host and the units in $units"
