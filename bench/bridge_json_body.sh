#!/usr/bin/env bash
# A JSON argument of SIZE MiB sent to `greet` from the page through the real
# bridge: how long until it is answered (or refused), how far the host's
# resident memory rises, and the longest time the host's main loop was held
# meanwhile. Each size in a fresh host.
#   bench/bridge_json_body.sh [SIZE_MIB...]   (PROBE=path runs another build's probe)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
PROBE=${PROBE:-$BUILD/tests/host/bridge_probe}
GAPS=${GAPS---loop-gaps}  # GAPS= for a probe built before that option
[ -x "$PROBE" ] || { echo "build first: $PROBE missing"; exit 1; }
work=$(mktemp -d /var/tmp/drevanto-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" NO_AT_BRIDGE=1

echo "| JSON argument | answer | seconds | host MB: start -> peak | longest main-loop gap |"
echo "|---|---|---|---|---|"
for mib in "${@:-0.5 1 16 64}"; do
  script="
    const name = 'x'.repeat(Math.floor($mib * 1024 * 1024) - 11);
    const start = performance.now();
    const answer = await window.__drevantoInternals.invoke('greet', {name})
        .then(() => 'answered', (e) => 'refused: ' + String(e).slice(0, 50));
    return {answer, seconds: (performance.now() - start) / 1000};
  "
  report=$(scripts/with-display "$PROBE" --memory $GAPS "$script" 2>/dev/null | grep '^{')
  node -e '
    const [report, mib] = [JSON.parse(process.argv[1]), process.argv[2]];
    const m = report.hostMemoryKb;
    console.log(`| ${mib} MiB | ${report.result.answer} | ${report.result.seconds.toFixed(2)} | ` +
      `${(m.atStart / 1024).toFixed(0)} -> ${(m.peak / 1024).toFixed(0)} | ${report.longestLoopGapMs === undefined ? "not measured" : report.longestLoopGapMs.toFixed(0) + " ms"} |`);
  ' "$report" "$mib"
done
