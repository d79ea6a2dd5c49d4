// Reading large .vault files in WebKitGTK: the scan of a file for its ciphertext string
// (readVaultFile) and the decoding of that string in pieces (`VaultCiphertext`'s `pieces()`), on a
// plain Base64 ciphertext and on a hostile one made of backslashes only (every pair an
// escape, so every piece of it ends in a run of them), at 16, 32 and 64 MiB, with the
// default pieces and with 1 MiB pieces. Time per MiB that stays flat as the size grows
// is linear. `--before <git revision>` runs the same cases on that revision's page too.
// Run under a display: scripts/with-display node bench/page/vault-scan.mjs [--before rev]
import os from 'node:os';
import { assemblePageAt } from '../../scripts/assemble-page.mjs';
import { openPage } from '../../tests/page/harness.mjs';

const MB = 1 << 20;
const SIZES_MB = [16, 32, 64];
const PIECES = [
  ['default pieces', null],
  ['1 MiB pieces', 48 * 21846],
];
const KINDS = ['plain Base64', 'backslashes'];

const beforeIndex = process.argv.indexOf('--before');
const builds = [['this tree', null]];
if (beforeIndex > 0) {
  const rev = process.argv[beforeIndex + 1];
  builds.push([rev, assemblePageAt(rev)]);
}

// In the page: one file of `mb` MiB of ciphertext content, read as the open view reads it.
async function pageCase(kind, mb, pieceBytes) {
  if (pieceBytes) VAULT_ROAD.pieceBytes = pieceBytes;
  VAULT_ROAD.oneShotMaxBytes = -1;
  const content = new Uint8Array(mb * 2 ** 20);
  if (kind === 'backslashes') content.fill(0x5c);
  else for (let i = 0; i < content.length; i++) content[i] = 65 + (i % 26);
  const head = JSON.stringify({ format: 'drevanto-web', id: 'bench', ciphertext: '' }).slice(0, -2);
  const file = new File([head, content, '"}'], 'bench.vault');
  const t0 = performance.now();
  const record = await readVaultFile(file);
  const t1 = performance.now();
  let chars = 0;
  for await (const { text, bytes } of VaultCiphertext.of(record.ciphertext).pieces())
    chars += text === undefined ? bytes.length : text.length;
  const t2 = performance.now();
  return { scan: (t1 - t0) / 1000, decode: (t2 - t1) / 1000, chars };
}

const rows = [];
for (const [build, html] of builds) {
  for (const [pieceName, pieceBytes] of PIECES) {
    for (const kind of KINDS) {
      for (const mb of SIZES_MB) {
        // A fresh page for each case, so one case's garbage does not count in the next.
        const page = await openPage(html ? { overrides: { '/index.html': html } } : {});
        try {
          await page.driver.manage().setTimeouts({ script: 600000 });
          const r = await page.run(pageCase.toString(), kind, mb, pieceBytes);
          const expected = kind === 'backslashes' ? (mb * MB) / 2 : mb * MB;
          if (r.chars !== expected)
            throw new Error(`${kind} ${mb} MiB: ${r.chars} characters decoded, ${expected} expected`);
          rows.push({ build, pieceName, kind, mb, ...r });
        } finally {
          await page.close();
        }
      }
    }
  }
}

console.log(`\nload average ${os.loadavg()[0].toFixed(1)}\n`);
console.log('| page | pieces | ciphertext | MiB | scan s | decode s | decode ms per MiB |');
console.log('|---|---|---|---|---|---|---|');
for (const r of rows) {
  console.log(
    `| ${r.build} | ${r.pieceName} | ${r.kind} | ${r.mb} | ${r.scan.toFixed(3)} | ${r.decode.toFixed(3)} | ${((r.decode * 1000) / r.mb).toFixed(1)} |`,
  );
}
