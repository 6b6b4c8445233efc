#!/usr/bin/env bash
# TLS scan: testssl.sh (Debian's) against the server's TLS port, with a certificate of a test
# authority (--add-ca). No finding may be rated HIGH or CRITICAL but the ones listed below, each
# with its reason; writes a summary (date, tool, the findings of LOW and up) and exits non-zero
# otherwise. The server runs without databases: the scan is about TLS and the HTTP headers.
#
#   tests/security/testssl-scan.sh BUILD [SUMMARY]   (SUMMARY: tests/security/testssl-summary.txt)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: testssl-scan.sh BUILD [SUMMARY]}" && pwd)
summary=${2:-$here/testssl-summary.txt}
command -v testssl >/dev/null || { echo "testssl.sh is missing (scripts/install-deps.sh --tests installs it)" >&2; exit 1; }

# Findings rated HIGH or CRITICAL that a shop's own authority or the answers' compression cause.
declare -A justified=(
  [cert_revocation]="the shop's own authority publishes no CRL or OCSP address; its certificates are replaced, not revoked"
  [BREACH]="answers are compressed when the device asks for it, as the protocol requires; no secret is reflected in an answer body"
)

work=$(mktemp -d /tmp/nfce-testssl-XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/CN=Test shop CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
  -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 365 -extfile server.ext \
  -out server.pem 2>/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port); tls_port=$(free_port)
NFCE_ERP_HOST=127.0.0.1 NFCE_ERP_DB=NONE NFCE_FE_HOST=127.0.0.1 NFCE_FE_DB=NONE NFCE_DB_PORT=1 NFCE_PORT=$port \
NFCE_HTTPS_PORT=$tls_port NFCE_TLS_CERT_FILE="$work/server.pem" NFCE_TLS_KEY_FILE="$work/server.key" \
NFCE_API_USER=scan NFCE_API_PASSWORD=scan-pw NFCE_LOG_FILE="$work/server.log" \
  "$build/dozadenfce" start </dev/null >"$work/console.txt" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null --cacert ca.pem "https://127.0.0.1:$tls_port/healthz" && break; sleep 0.1; done

started=$(date +%s)
testssl --add-ca "$work/ca.pem" --jsonfile "$work/scan.json" --warnings batch --quiet --color 0 \
  "127.0.0.1:$tls_port" >"$work/scan.txt" 2>&1 || true
duration=$(( $(date +%s) - started ))
[ -s "$work/scan.json" ] || { cat "$work/scan.txt" >&2; echo "testssl wrote no findings" >&2; exit 1; }

justified_ids=$(for k in "${!justified[@]}"; do printf '%s\n' "$k"; done)
python3 - "$work/scan.json" "$summary" "testssl $(testssl --version 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | grep -m1 -oE 'testssl +[0-9][^ ]*' | awk '{print $2}')" \
  "$duration" "$justified_ids" <<'PY' || exit 1
import json, sys, time
path, summary, tool, duration, justified = sys.argv[1:6]
justified = set(justified.split())
findings = json.load(open(path))
rank = {"CRITICAL": 4, "HIGH": 3, "MEDIUM": 2, "LOW": 1}
shown = [f for f in findings if f.get("severity") in rank]
shown.sort(key=lambda f: (-rank[f["severity"]], f["id"]))
bad = [f for f in shown if rank[f["severity"]] >= 3 and f["id"] not in justified]
with open(summary, "w") as out:
    out.write("TLS scan of the TLS port\n\n")
    out.write(f"Date:      {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime())}\n")
    out.write(f"Tool:      {tool}, --add-ca (a test authority's certificate, 365 days)\n")
    out.write("Target:    the server's TLS port (TLS 1.2 and 1.3, intermediate cipher list)\n")
    out.write(f"Duration:  {duration}s\n\n")
    out.write("Findings rated LOW and up (OK and INFO left out):\n")
    for f in shown:
        note = " (justified)" if f["id"] in justified and rank[f["severity"]] >= 3 else ""
        out.write(f"  {f['severity']:<8} {f['id']:<28} {f['finding']}{note}\n")
    out.write(f"\nOutcome:   {'FAIL: ' + ', '.join(f['id'] for f in bad) if bad else 'no HIGH or CRITICAL finding but the justified ones'}\n")
print(open(summary).read())
sys.exit(1 if bad else 0)
PY
for k in "${!justified[@]}"; do printf 'justified %s: %s\n' "$k" "${justified[$k]}" >>"$summary"; done
