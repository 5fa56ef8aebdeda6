#!/usr/bin/env bash
# Install every Debian 12 package that the build, the tests and the programs need.
#
# Idempotent and quick when everything is there: each package is checked with
# dpkg-query; only when something is missing does it run `apt-get update` and
# `apt-get install --no-install-recommends` of just the missing packages.
#
#   scripts/install-deps.sh            install what is missing
#   scripts/install-deps.sh --check    only report what is missing (exit 1 if any)
#   scripts/install-deps.sh --list     print the package list
set -euo pipefail

PACKAGES=(
  # Toolchain and build
  build-essential
  g++
  cmake
  ninja-build
  pkg-config
  ccache
  # clang and its runtimes (libFuzzer, sanitizers). The fuzz preset uses clang 16:
  # clang 14 cannot compile libstdc++ 12's <ranges> views in C++20. clang 14 stays for
  # the clang-format/clang-tidy generation on the machine.
  clang-16
  libclang-rt-16-dev
  clang-14
  libclang-rt-14-dev
  # LLVM's linker, used for every link when present (see KP_LLD)
  lld
  # Tests and benchmarks
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  # Qt 6: widgets, Qt Test (both in qt6-base-dev), the offscreen platform plugin
  qt6-base-dev
  qt6-qpa-plugins
  # Qt 6 SVG: the programs' own artwork (data/artwork) is kept as SVG sources, and the
  # configuration tool's window icon is an SVG picture (plugin in libqt6svg6)
  qt6-svg-dev
  libqt6svg6
  # Qt 6 WebEngine (the configuration tool's browser); QtWebEngineProcess lives in
  # libqt6webenginecore6-bin, which nothing pulls in without recommends
  qt6-webengine-dev
  qt6-webengine-dev-tools
  libqt6webenginecore6-bin
  # Software GL and fonts so that Qt and Chromium render offscreen
  libgl1-mesa-dri
  libegl-mesa0
  fontconfig
  fonts-dejavu-core
  fonts-wqy-microhei
  # Real-device backends: USB and the spooler
  libusb-1.0-0-dev
  libcups2-dev
  # CUPS: the scheduler (private cupsd of the cups-labelled tests; rastertoepson, the
  # dot-matrix raster filter of the installer's drivers, comes with cups), its client
  # tools, ppdc (builds the installer's drivers), and cups-filters with ghostscript for
  # the test page's way from banner to raster
  cups
  cups-daemon
  cups-client
  cups-ppdc
  cups-filters
  ghostscript
  # The desktop's opener for the installer's PDF manuals
  xdg-utils
  # The configuration tool's page bridge (loopback HTTP server)
  libcpp-httplib-dev
  # The Python module (built against Debian's python3) and its tests
  python3-dev
  pybind11-dev
  python3-pytest
  # Installation and the Debian package: man pages from --help, the package checks,
  # and what CPack needs to declare the package's dependencies (dpkg-shlibdeps, file)
  help2man
  lintian
  desktop-file-utils
  dpkg-dev
  file
  # Printing: page pictures of the virtual printer (PNG), the printer application on
  # PAPPL, IPP checks (ipptool), PDF rasterising for the page comparisons
  libpng-dev
  libpappl-dev
  cups-ipp-utils
  poppler-utils
  # The script host's prompt (line editing, history, completion)
  libedit-dev
  # Translations: lrelease/lupdate, and Qt's own translations for its dialogs
  qt6-l10n-tools
  qt6-translations-l10n
  # The programs' own catalogues (msgfmt)
  gettext
  # Shell completion folder (pkg-config bash-completion)
  bash-completion
  # Optional: real windows under a virtual X server for screenshots
  xvfb
  xauth
)

mode=install
case "${1:-}" in
  --check) mode=check ;;
  --list) printf '%s\n' "${PACKAGES[@]}"; exit 0 ;;
  "") ;;
  *) echo "usage: $0 [--check|--list]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$pkg")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

if [[ "$mode" == check ]]; then
  echo "install-deps: missing: ${missing[*]}"
  exit 1
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
  else
    echo "install-deps: not root and no sudo; please install: ${missing[*]}" >&2
    exit 1
  fi
fi

export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${#missing[@]} package(s): ${missing[*]}"
start=$(date +%s)
log=$(mktemp -t install-deps.XXXXXX)
trap 'rm -f "$log"' EXIT
if ! { "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
       "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
         --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "install-deps: apt-get failed" >&2
  exit 1
fi
echo "install-deps: done in $(( $(date +%s) - start )) s"

# Debian's cups package starts the system cupsd where an init system runs; the tests
# start a private cupsd of their own and never use the system one, so leave it be.
