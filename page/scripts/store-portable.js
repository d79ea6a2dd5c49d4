// The portable form: the .vault writer and reader (the scan of large files), and the
// keep step that stores a vault when it fits.
import { concatBytes, pieceRanges, readBlobPieces, releaseBuffer, useOneShot } from './vault-pieces.js';
import { arrayBufferToBase64 } from './vault-base64.js';
import {
  CIPHERTEXT_KEY,
  CIPHERTEXT_KEY_MAX_BYTES,
  CONTROL_SCAN_WORD_MIN_BYTES,
  JSON_BACKSLASH,
  JSON_FAULT_CONTEXT_BYTES,
  JSON_QUOTE,
  JSON_SHORT_ESCAPES,
  JSON_U,
  JSON_UNICODE_ESCAPE_DIGITS,
  JSON_WHITESPACE,
  VaultCiphertext,
  jsonValueParts,
} from './vault-ciphertext.js';
import { VAULT_FILE_TYPE } from './vault-crypto.js';
import { LOCAL_VAULT_FIELDS, dbPut } from './store-db.js';

// What a .vault file holds besides its ciphertext, at most, for the import's size check.
export const VAULT_HEAD_MAX_BYTES = 64 * 1024;

// A new object with the local fields dropped, everything else kept in its order.
// fromEntries defines own properties, so a "__proto__" field from a file stays data.
export function toPortableVault(record) {
  return Object.fromEntries(Object.entries(record).filter(([key]) => !LOCAL_VAULT_FIELDS.includes(key)));
}

// The ".vault" file: compact JSON of the record, byte for byte what JSON.stringify
// gives.
export function vaultToJsonBlob(record) {
  const parts = [];
  for (const [name, value] of Object.entries(record)) {
    const valueParts = name === CIPHERTEXT_KEY ? VaultCiphertext.of(value).jsonParts() : jsonValueParts(value);
    if (valueParts.length) parts.push((parts.length ? ',' : '{') + JSON.stringify(name) + ':', ...valueParts);
  }
  parts.push(parts.length ? '}' : '{}');
  return new Blob(parts, { type: VAULT_FILE_TYPE });
}

// Stores a vault in the page database, unless its ciphertext is too long for the store;
// gives whether it was kept. onProgress hears the share of its ciphertext stored.
export async function keepVaultIfItFits(record, onProgress) {
  if (!VaultCiphertext.of(record.ciphertext).fitsStore) return false;
  await dbPut(record, onProgress);
  return true;
}

// Reads a .vault file as JSON. A large one is never held as one text: its top-level
// ciphertext string stays in the file (the record gets a VaultCiphertext of its slice
// of the file in its place), and the rest of the text, with a stand-in for each such
// string, goes to JSON.parse, so a file is refused with the parser's own message and
// the key it keeps of several is the one JSON keeps. onProgress hears how far the
// reading of a large file is. `alongside(head)`, when given, hears of the first
// top-level ciphertext string of a large file as the scan reaches it, with the record
// the fields before it make (null when they make none), and may give a piece feed
// (createPieceFeed) for the string's bytes as they are read. The feed is ended only
// when that string, free of escapes, is the one the record holds; else abandoned.
export async function readVaultFile(file, onProgress = () => {}, alongside = null) {
  if (useOneShot(file.size)) return JSON.parse(await file.text());
  // Fresh on every read, so that no file can hold it.
  const marker = `\u0000${arrayBufferToBase64(crypto.getRandomValues(new Uint8Array(16)))}-`;
  let feed = null;
  const ciphertextStarts =
    alongside &&
    (async (headText) => {
      let head = null;
      try {
        head = JSON.parse(`${headText}${markerStandIn(marker, 0)}"}`);
      } catch {
        // the fields before the string are no JSON object on their own
      }
      feed = await alongside(head);
      return feed;
    });
  try {
    const scan = await scanVaultText(file, marker, onProgress, ciphertextStarts);
    const parsed = JSON.parse(scan.text);
    const index = scan.spans.findIndex((_, i) => parsed?.ciphertext === `${marker}${i}`);
    if (index < 0) return parsed;
    const { start, end, escapes } = scan.spans[index];
    if (index === 0 && !escapes) feed?.end();
    return { ...parsed, ciphertext: VaultCiphertext.ofJsonSlice(file.slice(start, end), escapes) };
  } finally {
    feed?.abandon();
  }
}

// The JSON string content that stands in the text to parse for the n-th ciphertext string.
function markerStandIn(marker, n) {
  return JSON.stringify(`${marker}${n}`).slice(1, -1);
}

// The text that a JSON string's raw content stands for, as JSON.parse reads it; null
// for faulty content.
function jsonStringOf(raw) {
  try {
    return JSON.parse(`"${new TextDecoder().decode(raw)}"`);
  } catch {
    return null;
  }
}

function isHexDigitByte(byte) {
  const lower = byte | 0x20;
  return (byte >= 0x30 && byte <= 0x39) || (lower >= 0x61 && lower <= 0x66);
}

// The first byte below 0x20 in bytes[from, to), or -1: a JSON string holds no raw
// control character. Long runs go four bytes at a time through `words`, a view of the
// same buffer: a word holds such a byte exactly when (word - 0x20202020) & ~word has a
// top bit of some byte set.
export function firstControlByte(bytes, words, from, to) {
  let i = from;
  if (words && to - from >= CONTROL_SCAN_WORD_MIN_BYTES) {
    for (; i % 4; i++) if (bytes[i] < 0x20) return i;
    let w = i / 4;
    const wordEnd = Math.floor(to / 4);
    while (w < wordEnd && ((words[w] - 0x20202020) & ~words[w] & 0x80808080) === 0) w++;
    i = w * 4;
  }
  for (; i < to; i++) if (bytes[i] < 0x20) return i;
  return -1;
}

// Follows the top-level structure of a JSON text from the bytes outside strings and
// spots each string value of the top-level key "ciphertext", the key read as JSON reads
// it. A key's raw bytes come in through keyBytes, the last ones through keyEnds.
function createCiphertextKeySpotter() {
  let depth = 0;
  let topIsObject = false;
  // What the top-level object takes next: 'key', 'colon', 'value', or '' for any other.
  let expect = '';
  let key = null; // a top-level key's raw bytes so far, while it could be "ciphertext"
  let keyIsCiphertext = false;
  return {
    readingKey: false,
    // A string starts: 'key' for a top-level key, 'ciphertext' for the value of that key, else ''.
    stringStarts() {
      if (depth !== 1) return '';
      if (expect === 'key') {
        this.readingKey = true;
        key = new Uint8Array(0);
        expect = 'colon';
        return 'key';
      }
      const kind = expect === 'value' && keyIsCiphertext ? 'ciphertext' : '';
      expect = '';
      return kind;
    },
    keyBytes(bytes) {
      key = key && key.length + bytes.length <= CIPHERTEXT_KEY_MAX_BYTES ? concatBytes(key, bytes) : null;
    },
    keyEnds(bytes) {
      this.keyBytes(bytes);
      this.readingKey = false;
      keyIsCiphertext = key !== null && jsonStringOf(key) === CIPHERTEXT_KEY;
    },
    // Any byte outside strings but a quote.
    structureByte(byte) {
      if (byte === 0x7b || byte === 0x5b) {
        if (depth === 0) topIsObject = byte === 0x7b;
        expect = depth === 0 && topIsObject ? 'key' : '';
        depth++;
      } else if (byte === 0x7d || byte === 0x5d) {
        depth--;
      } else if (depth === 1 && !JSON_WHITESPACE.has(byte)) {
        if (byte === 0x2c) expect = topIsObject ? 'key' : '';
        else expect = byte === 0x3a && expect === 'colon' ? 'value' : '';
      }
    },
  };
}

// Hands a feed the bytes of `span` in this piece of the file (at `offset`); gives the feed
// while more of the string may follow, else null. A string with an escape or a fault is
// not fed further: its feed is abandoned.
async function feedAlong(feed, span, bytes, offset) {
  if (span.escapes || span.fault >= 0) {
    feed.abandon();
    return null;
  }
  const from = Math.max(span.start - offset, 0);
  const to = Math.min(span.end, offset + bytes.length) - offset;
  if (to > from) await feed.push(bytes.subarray(from, to));
  return span.end <= offset + bytes.length ? null : feed;
}

// One pass over the file's bytes: outside strings byte by byte (the structure is small,
// followed by createCiphertextKeySpotter), inside strings from quote to backslash with
// indexOf. The string value of each top-level key "ciphertext" (the key read as JSON
// reads it) is left out of the text to parse and checked as JSON.parse checks a string:
// in the text it becomes the marker and its number or, from its first fault on, the bytes
// the parser fails on and quotes. At the first such string, ciphertextStarts(text before
// it) may give a feed for its bytes (feedAlong). Gives the text and, for each string left
// out, its [start, end) and whether it holds escapes.
async function scanVaultText(file, marker, onProgress = () => {}, ciphertextStarts = null) {
  const utf8 = new TextDecoder('utf-8');
  const texts = [];
  const spans = [];
  const spotter = createCiphertextKeySpotter();
  let inString = false;
  let escaped = false;
  let escapeAt = 0;
  let hexLeft = 0;
  let span = null; // the ciphertext string being read: { start, end, fault, escapes, text }
  // The first ciphertext string may be fed along: the text before it, then its feed.
  let headText = null;
  let feed = null;
  const keep = (bytes) => texts.push(utf8.decode(bytes, { stream: true }));
  let offset = 0;
  for await (const bytes of readBlobPieces(file, pieceRanges(file.size))) {
    const words =
      bytes.byteOffset % 4 === 0 ? new Uint32Array(bytes.buffer, bytes.byteOffset, bytes.length >> 2) : null;
    let runStart = 0;
    let keyStart = 0;
    // The next quote and backslash at or after i, found once each: escapes can be many.
    let quote = -2;
    let slash = -2;
    let i = 0;
    while (i < bytes.length) {
      if (inString) {
        if (escaped) {
          escaped = false;
          if (span && span.fault < 0) {
            if (bytes[i] === JSON_U) hexLeft = JSON_UNICODE_ESCAPE_DIGITS;
            else if (!JSON_SHORT_ESCAPES.has(bytes[i])) span.fault = escapeAt;
          }
          i++;
          continue;
        }
        if (hexLeft) {
          if (isHexDigitByte(bytes[i])) {
            hexLeft--;
            i++;
          } else {
            // This byte is read again as the string's own.
            hexLeft = 0;
            span.fault = escapeAt;
          }
          continue;
        }
        if (quote !== -1 && quote < i) quote = bytes.indexOf(JSON_QUOTE, i);
        if (slash !== -1 && slash < i) slash = bytes.indexOf(JSON_BACKSLASH, i);
        const escapeFirst = slash !== -1 && (quote === -1 || slash < quote);
        if (span && span.fault < 0) {
          const control = firstControlByte(bytes, words, i, escapeFirst ? slash : quote === -1 ? bytes.length : quote);
          if (control >= 0) span.fault = offset + control;
        }
        if (escapeFirst) {
          escaped = true;
          escapeAt = offset + slash;
          if (span) span.escapes = true;
          i = slash + 1;
        } else if (quote === -1) {
          i = bytes.length;
        } else {
          inString = false;
          i = quote + 1;
          if (span) {
            span.end = offset + quote;
            span = null;
            runStart = quote; // the closing quote is kept
          } else if (spotter.readingKey) {
            spotter.keyEnds(bytes.subarray(keyStart, quote));
          }
        }
        continue;
      }
      const byte = bytes[i];
      if (byte === JSON_QUOTE) {
        inString = true;
        const kind = spotter.stringStarts();
        if (kind === 'key') {
          keyStart = i + 1;
        } else if (kind === 'ciphertext') {
          keep(bytes.subarray(runStart, i + 1));
          if (!spans.length && ciphertextStarts) headText = texts.join('');
          span = { start: offset + i + 1, end: file.size, fault: -1, escapes: false, text: texts.push('') - 1 };
          spans.push(span);
        }
      } else {
        spotter.structureByte(byte);
      }
      i++;
    }
    if (spotter.readingKey) spotter.keyBytes(bytes.subarray(keyStart));
    if (!span) keep(bytes.subarray(runStart));
    if (headText !== null) {
      feed = await ciphertextStarts(headText);
      headText = null;
    }
    if (feed) feed = await feedAlong(feed, spans[0], bytes, offset);
    offset += bytes.length;
    // keep() took copies: the piece goes now rather than at some later collection.
    releaseBuffer(bytes.buffer);
    onProgress(offset / file.size);
  }
  // A file that ends inside an escape of the ciphertext: there the parser fails.
  if (span && span.fault < 0 && (escaped || hexLeft)) span.fault = escapeAt;
  texts.push(utf8.decode());
  for (const [n, { fault, end, text }] of spans.entries()) {
    texts[text] =
      fault < 0
        ? markerStandIn(marker, n)
        : new TextDecoder().decode(
            await file.slice(fault, Math.min(end, fault + JSON_FAULT_CONTEXT_BYTES)).arrayBuffer(),
          );
  }
  return { text: texts.join(''), spans: spans.map(({ start, end, escapes }) => ({ start, end, escapes })) };
}
