#!/usr/bin/env bash
# Takes the README's picture of the configuration tool's window: the tool runs under a
# virtual X server (Xvfb) with the built-in virtual printer, connects over USB, waits for
# the printer's home page and saves the window as a PNG file. Nothing on the machine is
# touched (the tool's data folder is a temporary one).
#
#   scripts/make-cfgpanel-screenshot.sh [cfgpanel binary] [output PNG]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/default/src/apps/cfgpanel/cfgpanel}
out=${2:-$root/docs/images/cfgpanel-window.png}

command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
[[ -x "$bin" ]] || { echo "$bin is not built (make build)" >&2; exit 1; }

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
mkdir -p "$(dirname "$out")"
# A 1280x800 screen at 96 dpi: the window takes 80 % of it, as on a desktop.
env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$data" \
  xvfb-run -a -s "-screen 0 1280x800x24 -dpi 96" \
  "$bin" --virtual-printer --folder "$data/tool" --screenshot "$out"
echo "wrote $out"
