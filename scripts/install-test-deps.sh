#!/usr/bin/env bash
# What the installation and operation tests need beyond the build (called by
# `scripts/install-deps.sh --tests`, which `make test` runs):
#   - Debian packages: Chromium (status page in a browser), nginx (two instances behind a
#     proxy), dpkg-dev (the Debian package's dependencies), Node.js and npm when the machine has
#     no node;
#   - npm packages of tests/openapi/package.json (the OpenAPI and JSON Schema validators), into
#     tests/openapi/node_modules.
# Idempotent: does nothing when everything is there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

PKGS=(chromium nginx dpkg-dev fonts-dejavu-core)
command -v node >/dev/null 2>&1 || PKGS+=(nodejs)
command -v npm >/dev/null 2>&1 || PKGS+=(npm)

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
  if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null; then
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
  fi
fi

# The npm packages, at the versions package.json names, without a lock file.
tools="$root/tests/openapi"
need_npm=0
for pkg in $(node -e 'for (const [n, v] of Object.entries(require(process.argv[1]).dependencies)) console.log(n + "@" + v)' "$tools/package.json"); do
  name=${pkg%@*}; version=${pkg##*@}
  have=$(node -e 'try { console.log(require(process.argv[1]).version) } catch { console.log("") }' \
    "$tools/node_modules/$name/package.json")
  [ "$have" = "$version" ] || need_npm=1
done
if [ "$need_npm" -eq 1 ]; then
  echo "installing the npm packages of tests/openapi"
  (cd "$tools" && npm install --no-package-lock --no-audit --no-fund --loglevel=error </dev/null >/dev/null)
fi
