// A vault's ciphertext as one value whatever its form (text, Base64 bytes in a Blob,
// a checked slice of a .vault file, pieces held in memory, bytes fed as a scan reads them).
import { VAULT_ROAD, concatBytes, pieceRanges, readBlobPieces, useOneShot } from './vault-pieces.js';
import { PLAIN_BASE64, base64Length } from './vault-base64.js';

export const JSON_QUOTE = 0x22;
export const JSON_BACKSLASH = 0x5c;
export const JSON_U = 0x75;
export const JSON_WHITESPACE = new Set([0x20, 0x09, 0x0a, 0x0d]);
// Shorter runs of a string are checked for control characters byte by byte.
export const CONTROL_SCAN_WORD_MIN_BYTES = 64;
// The bytes that may follow a backslash in a JSON string; "u" takes four hex digits.
export const JSON_SHORT_ESCAPES = new Set([0x22, 0x5c, 0x2f, 0x62, 0x66, 0x6e, 0x72, 0x74]);
export const JSON_UNICODE_ESCAPE_DIGITS = 4;
// A JSON escape is at most six bytes (\uXXXX): a piece cut within one is cut before it.
const JSON_ESCAPE_MAX_BYTES = 6;
// The top-level key whose string value stays in the file while the rest is parsed.
// Written with every character escaped (\uXXXX) its raw text is ten escapes long.
export const CIPHERTEXT_KEY = 'ciphertext';
export const CIPHERTEXT_KEY_MAX_BYTES = CIPHERTEXT_KEY.length * JSON_ESCAPE_MAX_BYTES;
// The parser's message about a fault in a string quotes at most six characters of it
// (four bytes each in UTF-8) from the fault on.
export const JSON_FAULT_CONTEXT_BYTES = 6 * 4;
// The host hands over its Base64 for the store in runs of this many characters (the
// store's own pieces are 4 MiB).
const HOST_TEXT_CHARS = 4 * 1048576;

// A fault in a .vault file's JSON text met while its ciphertext is decoded; it keeps
// the parser's own message.
export class VaultTextError extends Error {}

// JSON string content (the raw text between the quotes) to the string it stands for.
export function unescapeJsonString(raw) {
  try {
    return JSON.parse(`"${raw}"`);
  } catch (err) {
    throw new VaultTextError(err.message);
  }
}

// Where a piece of JSON string content (starting at an escape's start) may end without
// cutting an escape: before its last backslash when that one starts an escape (the odd
// one of its run) within an escape's length of the end. The rest is at most one escape.
export function escapeSafeEnd(bytes) {
  const last = bytes.lastIndexOf(JSON_BACKSLASH);
  if (last < Math.max(0, bytes.length - JSON_ESCAPE_MAX_BYTES)) return bytes.length;
  let runStart = last;
  while (runStart > 0 && bytes[runStart - 1] === JSON_BACKSLASH) runStart--;
  return (last - runStart) % 2 === 0 ? last : bytes.length;
}

// The engine's "latin1" is windows-1252: bytes 0x80-0x9F become other characters, so
// it gives each byte as the same character only for ASCII. It is used here only on
// text that is valid only as ASCII (Base64, its JSON escapes): other bytes still make
// an invalid text, only a different one.
export const latin1 = new TextDecoder('latin1');

// A value's JSON text as parts of a file: none for a value JSON leaves out (undefined, a function).
export function jsonValueParts(value) {
  const json = JSON.stringify(value);
  return json === undefined ? [] : [json];
}

// The bytes of a ciphertext string as the .vault scan reads them, handed to a decryption
// that runs along the scan. push() copies a piece and settles once it is taken (so one
// waits at most); read() gives the pieces, each a whole number of Base64 groups but the
// last, until end(); abandon() makes read() fail, and makes push() settle at once (a
// decryption that has stopped takes nothing).
export function createPieceFeed() {
  const queue = [];
  let rest = new Uint8Array(0);
  let wake = null;
  let state = 'open';
  const notify = () => {
    const resolve = wake;
    wake = null;
    resolve?.();
  };
  return {
    get state() {
      return state;
    },
    push(bytes) {
      if (state !== 'open') return Promise.resolve();
      const joined = concatBytes(rest, bytes);
      const whole = joined.length - (joined.length % 4);
      rest = joined.slice(whole);
      if (!whole) return Promise.resolve();
      return new Promise((taken) => {
        queue.push({ bytes: joined.subarray(0, whole), taken });
        notify();
      });
    },
    end() {
      if (state !== 'open') return;
      if (rest.length) queue.push({ bytes: rest, taken: () => {} });
      state = 'ended';
      notify();
    },
    abandon() {
      if (state !== 'open') return;
      state = 'abandoned';
      for (const { taken } of queue.splice(0)) taken();
      notify();
    },
    async *read() {
      for (;;) {
        if (state === 'abandoned') throw new Error('The reading along the scan was given up');
        if (queue.length) {
          const { bytes, taken } = queue.shift();
          taken();
          yield { bytes };
        } else if (state === 'ended') {
          return;
        } else {
          await new Promise((resolve) => {
            wake = resolve;
          });
        }
      }
    },
  };
}

// A vault's ciphertext is the Base64 text of its sealed bytes, kept in the form it
// was made or read in: a value held whole (the string of a small create, of a file
// read whole or of the store; a damaged file may hold any JSON value there), bytes
// left in a Blob (the large create's own Base64, or the slice of a .vault file that
// holds the string's JSON content, which the file's scan checked as JSON.parse checks
// a string and found escapes in or not), or pieces held in memory (as the store gives
// a large one back: Base64 bytes, or text). A fifth form only opens: the bytes of such
// a string fed by the scan while it reads (ofFeed). A sixth is only saved: the Base64 that a host create wrote into the .vault file
// it holds (ofHostStaged), of which the page has no byte. Only this class tells the forms apart.
//
// A Blob or a feed read whole with keepsPiecesWhenRead keeps the pieces it gave
// (keptPieces), and a large create keeps the pieces it made: once a decryption has
// checked them, they are what the store is given, so a kept vault is always the bytes
// that were checked and is never read again from its file.
export class VaultCiphertext {
  // A record's ciphertext field as it stands: a value made by the ones below, or a held one.
  static of(field) {
    return field instanceof VaultCiphertext ? field : new VaultCiphertext({ value: field });
  }

  // `pieces`, when given: the same Base64 as bytes, made beside the Blob.
  static ofBase64Blob(blob, pieces = null) {
    return new VaultCiphertext({ blob, escapes: false, keptPieces: pieces });
  }

  static ofJsonSlice(slice, escapes) {
    return new VaultCiphertext({ blob: slice, escapes });
  }

  // `length` is what the feed may bring at most, for the progress.
  static ofFeed(feed, length) {
    return new VaultCiphertext({ feed, feedLength: length });
  }

  // Base64 in pieces, each Latin-1 bytes (Uint8Array) or a text, in order.
  static ofPieces(pieces) {
    return new VaultCiphertext({ parts: pieces });
  }

  // `length` characters of Base64 the host holds (a create's staged .vault, an open's slice of
  // a .vault it read); such a file is saved through the host. `readText(from, length)` gives
  // a run of those characters, for the store; `openOnHost(rawKey, iv, previewBytes,
  // onProgress)`, when given, has the host decipher them: { blob, fileBytes } once the tag
  // is verified, null when it is not; `release()` lets the host drop them.
  static ofHostStaged(length, { readText = null, openOnHost = null, release = null } = {}) {
    return new VaultCiphertext({ hostLength: length, hostText: readText, hostOpen: openOnHost, hostRelease: release });
  }

  constructor({
    value,
    blob = null,
    escapes = false,
    keptPieces = null,
    feed = null,
    feedLength = 0,
    parts = null,
    hostLength = null,
    hostText = null,
    hostOpen = null,
    hostRelease = null,
  }) {
    this.value = value;
    this.hostLength = hostLength;
    this.hostText = hostText;
    this.hostOpen = hostOpen;
    this.hostRelease = hostRelease;
    this.blob = blob;
    this.escapes = escapes;
    this.feed = feed;
    this.feedLength = feedLength;
    this.parts = parts;
    // The pieces of a Blob or a feed, made beside it or kept from its last full reading.
    this.keptPieces = keptPieces;
    // Whether the next full reading keeps its pieces (set for a vault to be kept).
    this.keepsPiecesWhenRead = false;
  }

  // Characters of text (a slice's escapes make its text a little shorter than its bytes).
  get length() {
    if (this.hostLength !== null) return this.hostLength;
    if (this.feed) return this.feedLength;
    if (this.blob) return this.blob.size;
    if (this.parts) return this.parts.reduce((sum, part) => sum + part.length, 0);
    return typeof this.value === 'string' ? this.value.length : 0;
  }

  // Whether it was made or read in pieces (a large vault's) rather than held whole.
  get madeInPieces() {
    return Boolean(this.blob || this.feed || this.parts) || this.hostLength !== null;
  }

  // Whether one WebCrypto call opens it: a held value but a long string. A value that
  // is no string goes there too and fails there.
  get opensInOneCall() {
    return !this.madeInPieces && (typeof this.value !== 'string' || useOneShot((this.value.length / 4) * 3));
  }

  // Whether the host deciphers it.
  get opensOnHost() {
    return this.hostOpen !== null;
  }

  // A value made or read in pieces fits the store up to the keep limit; a held one
  // already was held whole.
  get fitsStore() {
    return !this.madeInPieces || this.length <= VAULT_ROAD.keepMaxChars;
  }

  // The ciphertext as its last full reading gave it, for the store: itself when held
  // whole, else a value of the pieces it kept (handed over once), or null.
  readCopy() {
    if (!this.madeInPieces || this.parts || this.hostLength !== null) return this;
    if (!this.keptPieces) return null;
    const copy = VaultCiphertext.ofPieces(this.keptPieces);
    this.keptPieces = null;
    return copy;
  }

  forgetKeptPieces() {
    this.keptPieces = null;
    this.keepsPiecesWhenRead = false;
  }

  // The pieces the store keeps: the value held whole, the held or kept pieces (handed
  // over once), or a Blob's text as JSON.parse gives it, read now (what an import keeps,
  // unchecked). A feed cannot be read again.
  async piecesToStore() {
    if (this.parts) return this.parts;
    if (this.hostLength !== null) return this.hostPieces();
    if (!this.madeInPieces) return [this.value];
    const copy = this.readCopy();
    if (copy) return copy.parts;
    if (this.feed) throw new Error('A ciphertext read along its file cannot be read again');
    return [await this.text()];
  }

  // The value as JSON.parse gives it: the text, for a form that is no held value.
  async text() {
    this.refuseIfOnHost();
    if (!this.madeInPieces) return this.value;
    if (this.parts) return this.parts.map((part) => (typeof part === 'string' ? part : latin1.decode(part))).join('');
    const text = await this.blob.text();
    return this.escapes ? unescapeJsonString(text) : text;
  }

  // The host's Base64, read once in runs of HOST_TEXT_CHARS, one after another.
  async hostPieces() {
    if (!this.hostText) throw new Error('the host holds this ciphertext');
    const pieces = [];
    for (let from = 0; from < this.hostLength; from += HOST_TEXT_CHARS) {
      pieces.push(await this.hostText(from, Math.min(HOST_TEXT_CHARS, this.hostLength - from)));
    }
    return pieces;
  }

  // Lets the host drop what it holds of it, once nothing will read it again.
  release() {
    const release = this.hostRelease;
    this.hostRelease = null;
    release?.();
  }

  refuseIfOnHost() {
    if (this.hostLength !== null) throw new Error('the host holds this ciphertext');
  }

  // Base64 text in pieces: { text } of a string or of a slice's content with its escapes
  // undone (each cut where no escape is cut), or { bytes } of a Blob read as it stands (its
  // bytes are its Latin-1 text). Bytes marked `held` stay in use after the piece: the
  // reader must not free them. With keepsPiecesWhenRead, a Blob or a feed read to its end
  // keeps the pieces it gave, for the store.
  async *pieces() {
    this.refuseIfOnHost();
    if (this.parts) {
      for (const part of this.parts) yield typeof part === 'string' ? { text: part } : { bytes: part, held: true };
      return;
    }
    if (!this.madeInPieces) {
      const pieceChars = base64Length(VAULT_ROAD.pieceBytes);
      for (let i = 0; i < this.value.length; i += pieceChars) yield { text: this.value.slice(i, i + pieceChars) };
      return;
    }
    const kept = this.keepsPiecesWhenRead ? [] : null;
    this.keptPieces = null;
    for await (const piece of this.feed ? this.feed.read() : this.blobPieces()) {
      if (kept) {
        kept.push(piece.bytes ?? piece.text);
        yield { ...piece, held: Boolean(piece.bytes) };
      } else {
        yield piece;
      }
    }
    if (kept) this.keptPieces = kept;
  }

  async *blobPieces() {
    const ranges = pieceRanges(this.blob.size, base64Length(VAULT_ROAD.pieceBytes));
    if (!this.escapes) {
      for await (const bytes of readBlobPieces(this.blob, ranges)) yield { bytes };
      return;
    }
    let carry = new Uint8Array(0);
    for await (const piece of readBlobPieces(this.blob, ranges)) {
      const bytes = carry.length ? concatBytes(carry, piece) : piece;
      const end = escapeSafeEnd(bytes);
      carry = bytes.slice(end);
      yield { text: unescapeJsonString(latin1.decode(bytes.subarray(0, end))) };
    }
    if (carry.length) yield { text: unescapeJsonString(latin1.decode(carry)) };
  }

  // The parts of a .vault file's JSON text that stand for the value, as JSON.stringify
  // writes it (jsonValueParts). Base64 text needs no escaping, so a plain string, a Blob
  // or pieces of bytes or plain text go in as they are rather than through a file-sized
  // copy; the bytes held in pieces are Base64 checked by a decryption or made as such.
  jsonParts() {
    this.refuseIfOnHost();
    if (this.blob) return ['"', this.blob, '"'];
    if (this.parts) {
      const plain = this.parts.every((part) => typeof part !== 'string' || PLAIN_BASE64.test(part));
      if (plain) return ['"', ...this.parts, '"'];
      return jsonValueParts(this.parts.map((part) => (typeof part === 'string' ? part : latin1.decode(part))).join(''));
    }
    if (typeof this.value === 'string' && PLAIN_BASE64.test(this.value)) return ['"', this.value, '"'];
    return jsonValueParts(this.value);
  }
}
