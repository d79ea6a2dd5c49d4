// A vault's ciphertext as one value whatever its form (text, pieces held in memory, the
// host's Base64).
import { VAULT_ROAD } from './vault-pieces.js';
import { PLAIN_BASE64 } from './vault-base64.js';

// No character above U+007F.
const ASCII_ONLY = /^[^\u0080-\uffff]*$/;

// The top-level key of a record that holds its ciphertext.
export const CIPHERTEXT_KEY = 'ciphertext';
// The host hands over its Base64 for the store in runs of this many characters, each put as
// a piece of its own. Smaller runs leave the web process less to collect: the create and keep
// of 256 MiB grew all processes by 119-158 MB in runs of 1-2 MiB, by 168-292 MB in runs of
// 4 MiB (bench/e2e/road.mjs, sums of the peaks), and took no longer.
const HOST_TEXT_CHARS = 1048576;

// The engine's "latin1" is windows-1252: bytes 0x80-0x9F become other characters, so
// it gives each byte as the same character only for ASCII. It is used here only on
// text that is valid only as ASCII (Base64): other bytes still make an invalid text,
// only a different one.
export const latin1 = new TextDecoder('latin1');

// A value's JSON text as parts of a file: none for a value JSON leaves out (undefined, a function).
export function jsonValueParts(value) {
  const json = JSON.stringify(value);
  return json === undefined ? [] : [json];
}

// A vault's ciphertext is the Base64 text of its sealed bytes, kept in the form it
// was made or read in: a value held whole (the string of a create, of a file read
// whole or of the store; a damaged file may hold any JSON value there), pieces held in
// memory (as the store gives a large one back: Base64 bytes, or text), or the Base64
// the host holds (ofHostStaged: a host create's .vault, or a slice of a .vault the host
// read), of which the page has no byte until it asks. Only this class tells the forms apart.
export class VaultCiphertext {
  // A record's ciphertext field as it stands: a value made by the ones below, or a held one.
  static of(field) {
    return field instanceof VaultCiphertext ? field : new VaultCiphertext({ value: field });
  }

  // Base64 in pieces, each Latin-1 bytes (Uint8Array) or a text, in order.
  static ofPieces(pieces) {
    return new VaultCiphertext({ parts: pieces });
  }

  // `length` characters of Base64 the host holds (a create's staged .vault, an open's slice of
  // a .vault it read); such a file is saved through the host. `readText(from, length)` gives
  // a run of those characters, for the store; `openOnHost(rawKey, iv, previewBytes,
  // onProgress)`, when given, has the host decipher them: { blob, fileBytes } once the tag
  // is verified, null when it is not; `release()` lets the host drop them; `ascii` says
  // whether every one of them is ASCII.
  static ofHostStaged(length, { readText = null, openOnHost = null, release = null, ascii = true } = {}) {
    return new VaultCiphertext({
      hostLength: length,
      hostText: readText,
      hostOpen: openOnHost,
      hostRelease: release,
      hostAscii: ascii,
    });
  }

  constructor({
    value,
    parts = null,
    hostLength = null,
    hostText = null,
    hostOpen = null,
    hostRelease = null,
    hostAscii = true,
  }) {
    this.value = value;
    this.parts = parts;
    this.hostLength = hostLength;
    this.hostText = hostText;
    this.hostOpen = hostOpen;
    this.hostRelease = hostRelease;
    this.hostAscii = hostAscii;
  }

  // Whether its text, where it is one, holds only ASCII: Base64 can be no other. A value that
  // is no text (a damaged file's) is not judged here.
  get asciiOnly() {
    if (this.heldByHost) return this.hostAscii;
    if (this.parts)
      return this.parts.every((part) =>
        typeof part === 'string' ? ASCII_ONLY.test(part) : part.every((byte) => byte < 0x80),
      );
    return typeof this.value !== 'string' || ASCII_ONLY.test(this.value);
  }

  // Characters of text.
  get length() {
    if (this.heldByHost) return this.hostLength;
    if (this.parts) return this.parts.reduce((sum, part) => sum + part.length, 0);
    return typeof this.value === 'string' ? this.value.length : 0;
  }

  // Whether it is held in pieces or by the host (a large vault's) rather than held whole.
  get madeInPieces() {
    return Boolean(this.parts) || this.heldByHost;
  }

  // Whether the host holds its text.
  get heldByHost() {
    return this.hostLength !== null;
  }

  // Whether the host deciphers it.
  get opensOnHost() {
    return this.hostOpen !== null;
  }

  // A value held in pieces or by the host fits the store up to the keep limit; a held one
  // already was held whole.
  get fitsStore() {
    return !this.madeInPieces || this.length <= VAULT_ROAD.keepMaxChars;
  }

  // The pieces the store keeps, one after another: the value held whole, the held pieces, or
  // the host's Base64 in runs of HOST_TEXT_CHARS, each asked for once the one before is taken
  // (asking for the next while the store puts one makes a keep no faster here).
  async *piecesToStore() {
    if (this.parts) {
      yield* this.parts;
    } else if (this.heldByHost) {
      if (!this.hostText) throw new Error('the host holds this ciphertext');
      for (let from = 0; from < this.hostLength; from += HOST_TEXT_CHARS) {
        yield await this.hostText(from, Math.min(HOST_TEXT_CHARS, this.hostLength - from));
      }
    } else {
      yield this.value;
    }
  }

  // The value as JSON.parse gives it: the text, for pieces.
  async text() {
    this.refuseIfOnHost();
    if (this.parts) return this.parts.map((part) => (typeof part === 'string' ? part : latin1.decode(part))).join('');
    return this.value;
  }

  // Lets the host drop what it holds of it, once nothing will read it again.
  release() {
    const release = this.hostRelease;
    this.hostRelease = null;
    release?.();
  }

  refuseIfOnHost() {
    if (this.heldByHost) throw new Error('the host holds this ciphertext');
  }

  // The parts of a .vault file's JSON text that stand for the value, as JSON.stringify
  // writes it (jsonValueParts). Base64 text needs no escaping, so a plain string or pieces
  // of bytes or plain text go in as they are rather than through a file-sized copy; the
  // bytes held in pieces are Base64 as the store was given it.
  jsonParts() {
    this.refuseIfOnHost();
    if (this.parts) {
      const plain = this.parts.every((part) => typeof part !== 'string' || PLAIN_BASE64.test(part));
      if (plain) return ['"', ...this.parts, '"'];
      return jsonValueParts(this.parts.map((part) => (typeof part === 'string' ? part : latin1.decode(part))).join(''));
    }
    if (typeof this.value === 'string' && PLAIN_BASE64.test(this.value)) return ['"', this.value, '"'];
    return jsonValueParts(this.value);
  }
}
