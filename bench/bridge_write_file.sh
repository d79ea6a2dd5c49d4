#!/usr/bin/env bash
# write_file of a 256 MB body from the page to disk, through the real bridge
# (the save dialog answered by the probe): as one request body, then as pieces
# of 4 and 16 MiB, one after another and four at a time; against `cp` of the
# same file. Prints seconds and the host's memory (resident at the start, peak),
# each leg in a fresh host.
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

# $1: piece size in MiB (0: one body), $2: pieces sent at once.
leg() {
  local script="
    const size = $MB * 1024 * 1024, piece = $1 * 1024 * 1024, atOnce = $2;
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
    const host = window.drevantoHost;
    const path = await host.dialog.save({defaultPath: 'bench body.vault'});
    const start = performance.now();
    if (piece === 0) {
      await host.fs.writeFile(path, bytes);
    } else {
      const send = (headers, body = new Uint8Array(0)) =>
          window.__drevantoInternals.invoke('plugin:fs|write_file', body, {headers});
      const token = await send({path: encodeURIComponent(path), options: '{}', 'write-piece': 'begin'});
      let next = 0;
      const sender = async () => {
        for (let offset; (offset = next, next += piece, offset) < size;) {
          await send({'write-id': token, 'write-offset': String(offset)}, bytes.subarray(offset, offset + piece));
        }
      };
      await Promise.all(Array.from({length: atOnce}, sender));
      await send({'write-id': token, 'write-piece': 'end', 'write-size': String(size)});
    }
    return {seconds: (performance.now() - start) / 1000};
  "
  local label="one body"
  [ "$1" = 0 ] || label="$1 MiB pieces, $([ "$2" = 1 ] && echo "in sequence" || echo "$2 at a time")"
  local report
  report=$(scripts/with-display "$PROBE" --memory --save "$target" "$script" 2>/dev/null | grep '^{')
  node -e '
    const [report, written, mb, label] = [JSON.parse(process.argv[1]), Number(process.argv[2]), Number(process.argv[3]), process.argv[4]];
    const m = report.hostMemoryKb;
    console.log(`${label.padEnd(24)} ${report.result.seconds.toFixed(2)} s, ${written} bytes; host memory ${(m.atStart / 1024).toFixed(0)} MB at start, peak ${(m.peak / 1024).toFixed(0)} MB, growth ${((m.peak - m.atStart) / (mb * 1024)).toFixed(2)}x the body`);
  ' "$report" "$(stat -c %s "$target")" "$MB" "$label"
}

leg 0 1
for piece in 4 16; do
  leg "$piece" 1
  leg "$piece" 4
done
cp_figures=$( { /usr/bin/time -f '%e %M' cp "$target" "$work/copy.vault"; } 2>&1 )
echo "cp of the same file: ${cp_figures% *} s, peak $(( ${cp_figures#* } / 1024 )) MB"
