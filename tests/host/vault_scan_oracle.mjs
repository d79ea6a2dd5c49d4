// The page's own scan of each case-N.vault in a folder, beside the host's text and
// slices for it (case-N.host.json: Base64 of the text's bytes and of each slice):
// prints, per case, the page's text and the host's as the page decodes it, and the
// ciphertext value JSON keeps beside the host's slice of the same number.
import fs from 'node:fs';
import path from 'node:path';
import { readVaultFile } from '../../page/scripts/store-portable.js';
import { VAULT_ROAD } from '../../page/scripts/vault-pieces.js';

// Every file is scanned (none read whole), in pieces that cut escapes and characters.
VAULT_ROAD.oneShotMaxBytes = 0;
VAULT_ROAD.pieceBytes = 7;

// The marker's random bytes are 0 to 15, the host test's too.
const markerBytes = (array) => {
  array.forEach((_, i) => (array[i] = i));
  return array;
};
const marker = `\u0000${Buffer.from(markerBytes(new Uint8Array(16))).toString('base64')}-`;

async function pageScan(bytes) {
  const parse = JSON.parse;
  const random = crypto.getRandomValues;
  let text = null;
  JSON.parse = (source, ...rest) => {
    text = source;
    return parse(source, ...rest);
  };
  crypto.getRandomValues = markerBytes;
  let parsed = null;
  try {
    parsed = await readVaultFile(new File([bytes], 'case.vault'));
  } catch {
    // the parser's fault: the text is what counts
  } finally {
    JSON.parse = parse;
    crypto.getRandomValues = random;
  }
  return { text, parsed };
}

const folder = process.argv[2];
const results = [];
for (const name of fs.readdirSync(folder).filter((file) => file.endsWith('.vault'))) {
  const bytes = fs.readFileSync(path.join(folder, name));
  const host = JSON.parse(fs.readFileSync(path.join(folder, name.replace(/\.vault$/, '.host.json')), 'utf8'));
  const { text, parsed } = await pageScan(bytes);
  const decode = (base64) => new TextDecoder().decode(Buffer.from(base64, 'base64'));
  const result = { name, page: text, host: decode(host.text), slice: null };
  // The number of the stand-in JSON kept, as parsed from the page's own text.
  let index = -1;
  try {
    const kept = JSON.parse(text)?.ciphertext;
    if (typeof kept === 'string' && kept.startsWith(marker)) index = Number(kept.slice(marker.length));
  } catch {
    // no record: no slice to compare
  }
  if (index >= 0) {
    result.slice = { page: (await parsed.ciphertext.text()).toWellFormed(), host: decode(host.slices[index]) };
  }
  results.push(result);
}
process.stdout.write(JSON.stringify(results));
