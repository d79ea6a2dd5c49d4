#!/usr/bin/env bash
# A raw body of SIZE MiB that the host refuses, sent from the page to `greet` in three
# ways: without the bridge token, as a JSON payload past 1 MiB, and as raw bytes to a
# command that reads none. For each, in a fresh host: its resident memory when the
# script starts, its peak, how long after the peak it is back within 10% of the start,
# and where it is 2 s after the answer. The host's memory is sampled every 20 ms.
#   bench/bridge_refused_body.sh [SIZE_MIB]   (PROBE=path runs another build's probe)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
PROBE=${PROBE:-$BUILD/tests/host/bridge_probe}
[ -x "$PROBE" ] || { echo "build first: $PROBE missing"; exit 1; }
mib=${1:-256}
work=$(mktemp -d /var/tmp/drevanto-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" NO_AT_BRIDGE=1

# The process and all below it (the probe runs below a display and a session bus).
descendants() {
  echo "$1"
  for child in $(pgrep -P "$1" 2>/dev/null || true); do descendants "$child"; done
}

echo "| $mib MiB body | answer | host MB: start -> peak | back within 10% of the start | 2 s after the answer |"
echo "|---|---|---|---|---|"
for kind in "without the token" "JSON past 1 MiB" "raw to a command that reads none"; do
  script="
    const kind = '$kind';
    const headers = kind === 'without the token' ? {'Content-Type': 'application/octet-stream'}
        : kind === 'JSON past 1 MiB' ? {'Content-Type': 'application/json', 'Bridge-Token': bridgeToken}
        : {'Content-Type': 'application/octet-stream', 'Bridge-Token': bridgeToken};
    const body = new Uint8Array($mib * 1024 * 1024);
    const response = await fetch('ipc://localhost/greet', {method: 'POST', headers, body});
    const answer = (await response.text()).slice(0, 48);
    await new Promise((resolve) => setTimeout(resolve, 2000));
    return answer;
  "
  scripts/with-display "$PROBE" --memory "$script" >"$work/report" 2>/dev/null &
  runner=$!
  : >"$work/samples"
  while kill -0 "$runner" 2>/dev/null; do
    for pid in $(descendants "$runner"); do
      [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == */bridge_probe ]] || continue
      kb=$(awk '/^VmRSS:/{print $2}' "/proc/$pid/status" 2>/dev/null || true)
      [ -n "$kb" ] && echo "$(date +%s%3N) $pid $kb" >>"$work/samples"
    done
    sleep 0.02
  done
  wait "$runner" || true
  node -e '
    const fs = require("fs");
    const [reportFile, samplesFile, kind] = process.argv.slice(1);
    const report = JSON.parse(fs.readFileSync(reportFile, "utf8").split("\n").find((l) => l.startsWith("{")));
    const m = report.hostMemoryKb;
    const samples = fs.readFileSync(samplesFile, "utf8").trim().split("\n").map((l) => l.split(" ").map(Number));
    let peakAt = 0;
    samples.forEach(([, , kb], i) => { if (kb > samples[peakAt][2]) peakAt = i; });
    const back = samples.slice(peakAt).find(([, , kb]) => kb <= m.atStart * 1.1);
    const mb = (kb) => (kb / 1024).toFixed(0);
    console.log(`| ${kind} | ${report.result} | ${mb(m.atStart)} -> ${mb(m.peak)} | ` +
      `${back ? `${back[0] - samples[peakAt][0]} ms` : "not within the run"} | ${mb(m.atEnd)} |`);
  ' "$work/report" "$work/samples" "$kind"
done
