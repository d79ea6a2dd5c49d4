// What JSON.parse makes of each case-N.vault in a folder, and of the host's text for it
// with each stand-in put back (case-N.host.json: Base64 of the text's bytes and of each
// slice, the stand-in of the marker whose random bytes are 0 to 15): prints, per case,
// whether both parse, whether they give the same value, and whether the ciphertext
// JSON keeps is one of the host's slices.
import fs from 'node:fs';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';

const marker = `\u0000${Buffer.from(Uint8Array.from({ length: 16 }, (_, i) => i)).toString('base64')}-`;
const decode = (base64) => new TextDecoder().decode(Buffer.from(base64, 'base64'));

function parsed(text) {
  try {
    return { value: JSON.parse(text) };
  } catch {
    return null;
  }
}

// The record's top-level ciphertext, when it is a string, as UTF-8 gives it back (a lone
// surrogate as U+FFFD, as the host's slice holds it).
function withWellFormedCiphertext(value) {
  const record = value !== null && typeof value === 'object' && !Array.isArray(value);
  if (!record || typeof value.ciphertext !== 'string') return value;
  return { ...value, ciphertext: value.ciphertext.toWellFormed() };
}

const folder = process.argv[2];
const results = [];
for (const name of fs.readdirSync(folder).filter((file) => file.endsWith('.vault'))) {
  const file = parsed(new TextDecoder().decode(fs.readFileSync(path.join(folder, name))));
  const host = JSON.parse(fs.readFileSync(path.join(folder, name.replace(/\.vault$/, '.host.json')), 'utf8'));
  const fromHost = parsed(decode(host.text));
  // The stand-in JSON keeps as the record's ciphertext, put back as its slice's value.
  let slice = false;
  const kept = fromHost?.value?.ciphertext;
  if (!Array.isArray(fromHost?.value) && typeof kept === 'string' && kept.startsWith(marker)) {
    fromHost.value = { ...fromHost.value, ciphertext: decode(host.slices[Number(kept.slice(marker.length))]) };
    slice = true;
  }
  const same =
    file === null
      ? fromHost === null
      : fromHost !== null && isDeepStrictEqual(withWellFormedCiphertext(file.value), fromHost.value);
  results.push({ name, fileParses: file !== null, hostParses: fromHost !== null, same, slice });
}
process.stdout.write(JSON.stringify(results));
