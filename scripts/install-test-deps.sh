#!/usr/bin/env bash
# The npm packages the tests use (tests/openapi/package.json: the OpenAPI validator and a JSON
# Schema validator), installed into tests/openapi/node_modules at the versions the file names,
# without a lock file. Called by `scripts/install-deps.sh --tests` (which `make test` runs), after
# the Debian packages of the tests, Node.js among them. Does nothing when they are there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tools="$here/../tests/openapi"

need=0
for pkg in $(node -e 'for (const [n, v] of Object.entries(require(process.argv[1]).dependencies)) console.log(n + "@" + v)' "$tools/package.json"); do
  name=${pkg%@*}; version=${pkg##*@}
  have=$(node -e 'try { console.log(require(process.argv[1]).version) } catch { console.log("") }' \
    "$tools/node_modules/$name/package.json")
  [ "$have" = "$version" ] || need=1
done
if [ "$need" -eq 1 ]; then
  echo "installing the npm packages of tests/openapi"
  (cd "$tools" && npm install --no-package-lock --no-audit --no-fund --loglevel=error </dev/null >/dev/null)
fi
