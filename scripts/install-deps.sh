#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; with --tests also what
# the installation and operation tests need (Chromium, nginx, Node.js and npm when the machine
# has no node, and the npm packages of scripts/install-test-deps.sh).
# Idempotent: does nothing when everything is already there.
set -euo pipefail

PKGS=(
  g++ cmake make pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev libboost-system1.81-dev
  libpq-dev libssl-dev zlib1g-dev libfmt-dev libspdlog-dev libpugixml-dev
  libsodium-dev libncurses-dev libgtest-dev libgmock-dev libxml2-dev libqrencode-dev
  postgresql-15 curl clang libclang-rt-14-dev dpkg-dev sqlmap
)
tests=0
if [ "${1:-}" = "--tests" ]; then
  tests=1
  PKGS+=(chromium nginx fonts-dejavu-core lintian testssl.sh systemd zbar-tools)
  command -v node >/dev/null 2>&1 || PKGS+=(nodejs)
  command -v npm >/dev/null 2>&1 || PKGS+=(npm)
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
      echo "missing packages: ${missing[*]} (run this script as root to install them)" >&2
      exit 1
    fi
  fi

  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Refresh the package lists when they are absent or older than a day.
  if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -mtime -1 2>/dev/null | head -1)" ]; then
    $SUDO apt-get update -qq
  fi
  if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null; then
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
  fi
fi

if [ "$tests" -eq 1 ]; then
  bash "$(dirname "$0")/install-test-deps.sh"
fi
