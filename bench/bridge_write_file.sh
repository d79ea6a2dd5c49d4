#!/usr/bin/env bash
# write_file of a 256 MB body from the page to disk, through the real bridge
# (the save dialog answered by the probe), against `cp` of the same file.
# Prints seconds and the host's memory (resident at the start, peak).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
PROBE="$BUILD/tests/host/bridge_probe"
[ -x "$PROBE" ] || { echo "build first: $PROBE missing"; exit 1; }
MB=${MB:-256}
work=$(mktemp -d /var/tmp/drevanto-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" NO_AT_BRIDGE=1
target="$work/bench body.vault"

script="
  const size = $MB * 1024 * 1024;
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
  const host = window.drevantoHost;
  const path = await host.dialog.save({defaultPath: 'bench body.vault'});
  const start = performance.now();
  await host.fs.writeFile(path, bytes);
  return {seconds: (performance.now() - start) / 1000};
"
report=$(scripts/with-display "$PROBE" --memory --save "$target" "$script" 2>/dev/null | grep '^{')
written=$(stat -c %s "$target")
cp_figures=$( { /usr/bin/time -f '%e %M' cp "$target" "$work/copy.vault"; } 2>&1 )
node -e '
  const [report, written, cp, mb] = [JSON.parse(process.argv[1]), Number(process.argv[2]), process.argv[3].split(" "), Number(process.argv[4])];
  const body = mb * 1024;
  const m = report.hostMemoryKb;
  console.log(`write_file ${mb} MB: ${report.result.seconds.toFixed(2)} s, ${written} bytes written`);
  console.log(`host memory: ${(m.atStart / 1024).toFixed(0)} MB at start, peak ${(m.peak / 1024).toFixed(0)} MB, growth ${((m.peak - m.atStart) / body).toFixed(2)}x the body`);
  console.log(`cp of the same file: ${cp[0]} s, peak ${(Number(cp[1]) / 1024).toFixed(0)} MB`);
  console.log(`write_file / cp: ${(report.result.seconds / Number(cp[0])).toFixed(1)}x`);
' "$report" "$written" "$cp_figures" "$MB"
