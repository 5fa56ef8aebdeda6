#!/usr/bin/env bash
# Takes the README's pictures of the installer's window, one per page: the installer runs
# under a virtual X server (Xvfb) with the built-in virtual printer (detected on USB at
# start, an in-memory printing system), shows the page and saves the window as a PNG
# file. Nothing on the machine is touched.
#
#   scripts/make-prninstall-screenshots.sh [prninstall binary] [output folder]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/default/src/apps/prninstall/prninstall}
out=${2:-$root/docs/images}

command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
[[ -x "$bin" ]] || { echo "$bin is not built (make build)" >&2; exit 1; }

run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
mkdir -p "$out"
for page in install manual firmware; do
  # A 1280x800 screen at 96 dpi, as on a desktop.
  env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY -u CUPS_SERVER XDG_RUNTIME_DIR="$run" HOME="$run" \
    xvfb-run -a -s "-screen 0 1280x800x24 -dpi 96" \
    "$bin" --virtual-printer --page "$page" --screenshot "$out/prninstall-$page.png"
  echo "wrote $out/prninstall-$page.png"
done
