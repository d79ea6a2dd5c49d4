// The vault core: key derivation, encrypting a file into a record and decrypting a
// record, the expiry and open-limit rules. Takes values and gives values.
import { t } from './texts.js';
import { concatBytes, pieceRanges, readBlobPieces, releaseBuffer, useOneShot } from './vault-pieces.js';
import { BASE64_WHITESPACE, arrayBufferToBase64, base64ToArrayBuffer, createBase64Codec } from './vault-base64.js';
import { GCM_TAG_BYTES, createGcmStream, wipedAfter } from './vault-gcm.js';
import { VaultCiphertext, VaultTextError, latin1, unescapeJsonString } from './vault-ciphertext.js';

export const VAULT_FORMAT = 'drevanto-web';
const VAULT_VERSION = 1;
const VAULT_ALGORITHM = 'AES-GCM';
const DEFAULT_KEY_LENGTH = 256;
const PBKDF2_ITERATIONS = 250000;
const SALT_BYTES = 16;
const IV_BYTES = 12;
const GCM_TAG_BITS = 128;
export const PREVIEW_BYTES = 400;
const DEFAULT_MIME_TYPE = 'application/octet-stream';
export const VAULT_FILE_TYPE = 'application/json';

// The value of a datetime-local input: a local time with no zone.
const LOCAL_DATE_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d{1,3})?)?$/;
export const MAX_EXPIRY_MS = 24 * 60 * 60 * 1000;
export const SECURITY_LEVELS = [
  { sliderValue: 0, keyLength: 128, label: 'AES-128-GCM', descKey: 'create.securityDesc128' },
  { sliderValue: 1, keyLength: 192, label: 'AES-192-GCM', descKey: 'create.securityDesc192' },
  { sliderValue: 2, keyLength: 256, label: 'AES-256-GCM', descKey: 'create.securityDesc' },
];

function passwordMaterial(password, usage) {
  return crypto.subtle.importKey('raw', new TextEncoder().encode(password), 'PBKDF2', false, [usage]);
}

function pbkdf2(salt) {
  return { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: PBKDF2_ITERATIONS };
}

// `algorithm` names the cipher the key serves: 'AES-CTR' for createGcmStream.
export async function deriveKey(password, salt, keyLength = DEFAULT_KEY_LENGTH, algorithm = 'AES-GCM') {
  return crypto.subtle.deriveKey(
    pbkdf2(salt),
    await passwordMaterial(password, 'deriveKey'),
    { name: algorithm, length: keyLength },
    false,
    ['encrypt', 'decrypt'],
  );
}

// The same key as raw bytes, for the host road: whoever holds them wipes them once used.
export async function deriveRawKey(password, salt, keyLength = DEFAULT_KEY_LENGTH) {
  return new Uint8Array(
    await crypto.subtle.deriveBits(pbkdf2(salt), await passwordMaterial(password, 'deriveBits'), keyLength),
  );
}

function newVaultId() {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

async function encryptFileOneShot(file, key, iv) {
  const plaintext = await file.arrayBuffer();
  const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: GCM_TAG_BITS }, key, plaintext);
  releaseBuffer(plaintext);
  const text = arrayBufferToBase64(sealed);
  releaseBuffer(sealed);
  return text;
}

// The same bytes as the one call, made piece by piece: each piece's Base64 goes into a
// Blob while the cipher works on the next piece, and the last piece is encoded together
// with the tag. The cipher, the hash and the Blob copy what they are given, so each
// piece's buffers are freed as soon as they are used. onProgress gets the share done.
// With `keepPieces` each piece's Base64 bytes are also kept, for the store, so that
// they need not be read back from the Blob.
async function encryptFilePieces(file, ctrKey, iv, onProgress, keepPieces) {
  const [gcm, base64] = await Promise.all([createGcmStream(ctrKey, iv, { decrypt: false }), createBase64Codec()]);
  return wipedAfter(gcm, sealPieces(file, gcm, base64, onProgress, keepPieces));
}

async function sealPieces(file, gcm, base64, onProgress, keepPieces) {
  const parts = [];
  const kept = keepPieces ? [] : null;
  const encode = (...chunks) => {
    const encoded = base64.encode(...chunks);
    // The codec's memory serves its next call: a kept piece is a copy.
    const piece = kept ? encoded.slice() : encoded;
    parts.push(new Blob([piece]));
    kept?.push(piece);
  };
  let done = 0;
  let sealedBefore = new Uint8Array(0);
  for await (const piece of readBlobPieces(file, pieceRanges(file.size))) {
    const sealing = gcm.update(piece);
    if (sealedBefore.length) {
      encode(sealedBefore);
      releaseBuffer(sealedBefore.buffer);
    }
    sealedBefore = await sealing;
    done += piece.length;
    releaseBuffer(piece.buffer);
    onProgress(done / file.size);
  }
  const tag = await gcm.finish();
  encode(sealedBefore, tag);
  return VaultCiphertext.ofBase64Blob(new Blob(parts), kept);
}

// A new vault's salt and IV.
export function drawSaltAndIv() {
  return {
    salt: crypto.getRandomValues(new Uint8Array(SALT_BYTES)),
    iv: crypto.getRandomValues(new Uint8Array(IV_BYTES)),
  };
}

// The record of `file` with its ciphertext, every field in the order the .vault file writes them.
export function vaultRecord(file, { salt, iv }, ciphertext, options = {}) {
  return {
    version: VAULT_VERSION,
    format: VAULT_FORMAT,
    algorithm: VAULT_ALGORITHM,
    keyLength: options.keyLength || DEFAULT_KEY_LENGTH,
    id: newVaultId(),
    fileName: file.name,
    mimeType: file.type || DEFAULT_MIME_TYPE,
    size: file.size,
    createdAt: new Date().toISOString(),
    expiresAt: options.expiresAt || null,
    maxOpens: options.maxOpens ?? 0,
    openCount: 0,
    salt: arrayBufferToBase64(salt),
    iv: arrayBufferToBase64(iv),
    ciphertext,
  };
}

// A large file's ciphertext stays a Blob of its Base64 text (a VaultCiphertext), which
// the .vault writer puts in place and the store reads only when it keeps the vault
// without its kept pieces. options.onProgress hears how far a large file's pieces are (a share from 0
// to 1); options.keepPieces keeps a large ciphertext's pieces as well, for the store.
export async function encryptVault(file, password, options = {}) {
  const keyLength = options.keyLength || DEFAULT_KEY_LENGTH;
  const secrets = drawSaltAndIv();
  const { salt, iv } = secrets;
  const ciphertext = useOneShot(file.size)
    ? await encryptFileOneShot(file, await deriveKey(password, salt, keyLength), iv)
    : await encryptFilePieces(
        file,
        await deriveKey(password, salt, keyLength, 'AES-CTR'),
        iv,
        options.onProgress || (() => {}),
        Boolean(options.keepPieces),
      );
  return vaultRecord(file, secrets, ciphertext, options);
}

// An open limit or count as a number: a number, or text that reads as one; anything
// else counts as 0, which for a limit means unlimited.
export function countOf(value) {
  const number = typeof value === 'number' || typeof value === 'string' ? Number(value) : NaN;
  return Number.isNaN(number) ? 0 : number;
}

// The time of an expiry in ms: a text as a date and time, a number as a time value;
// a value of another kind, or one that is no valid time, holds none.
export function expiryTimeOf(value) {
  if (typeof value === 'string') return Date.parse(value);
  if (typeof value === 'number') return new Date(value).getTime();
  return NaN;
}

// Forgiving Base64 decoding (white space skipped, padding optional) of text that comes
// in pieces, with the same result as decoding the joined text at once and an error
// wherever that would fail. `rawJson` marks text read from a JSON string as it stands,
// which may not hold raw control characters. pushBytes() takes such text as its
// Latin-1 bytes; with a codec (createBase64Codec), plain whole groups are decoded
// from the bytes without making the text.
export function createBase64PieceDecoder(codec = null) {
  let carry = '';
  const decode = (text) => new Uint8Array(base64ToArrayBuffer(text));
  const decoder = {
    pushBytes(bytes) {
      const decoded = !carry && codec ? codec.decodeGroups(bytes) : null;
      return decoded ?? decoder.push(latin1.decode(bytes), true);
    },
    push(text, rawJson) {
      if (!carry && text.length % 4 === 0) {
        // The common case: no white space and no padding, so nothing to carry.
        try {
          const bytes = decode(text);
          if (bytes.length === (text.length / 4) * 3) return bytes;
        } catch {
          // decoded again below, where the fault is told apart
        }
      }
      // eslint-disable-next-line no-control-regex -- raw control characters are what JSON refuses
      if (rawJson && /[\x00-\x1f]/.test(text)) unescapeJsonString(text);
      const joined = carry + text.replace(BASE64_WHITESPACE, '');
      const padding = joined.indexOf('=');
      if (padding >= 0) {
        // Only padding may follow padding; the end decodes it.
        if (/[^=]/.test(joined.slice(padding)) || joined.length - padding > 2)
          throw new SyntaxError('Invalid Base64 text');
        carry = joined;
        return new Uint8Array(0);
      }
      const whole = joined.length - (joined.length % 4);
      carry = joined.slice(whole);
      return decode(joined.slice(0, whole));
    },
    end() {
      return decode(carry);
    },
  };
  return decoder;
}

// Hands the stream whole AES blocks and keeps back the last bytes, which hold the
// tag; only the few bytes kept back are ever copied.
export function createTagSplitter() {
  let held = new Uint8Array(0); // fewer than two blocks
  return {
    push(bytes) {
      const pieces = [];
      const fill = Math.min(bytes.length, (GCM_TAG_BYTES - (held.length % GCM_TAG_BYTES)) % GCM_TAG_BYTES);
      held = concatBytes(held, bytes.subarray(0, fill));
      const rest = bytes.subarray(fill);
      if (rest.length >= GCM_TAG_BYTES) {
        // held is whole blocks and a tag's worth follows, so all of it can go.
        if (held.length) pieces.push(held);
        const keep = GCM_TAG_BYTES + ((rest.length - GCM_TAG_BYTES) % GCM_TAG_BYTES);
        if (rest.length > keep) pieces.push(rest.subarray(0, rest.length - keep));
        held = rest.slice(rest.length - keep);
      } else {
        held = concatBytes(held, rest);
        const send = Math.max(0, Math.floor((held.length - GCM_TAG_BYTES) / GCM_TAG_BYTES)) * GCM_TAG_BYTES;
        if (send) {
          pieces.push(held.slice(0, send));
          held = held.slice(send);
        }
      }
      return pieces;
    },
    // The bytes before the tag, and the tag; null when there are fewer than a tag's bytes.
    end() {
      if (held.length < GCM_TAG_BYTES) return null;
      return { rest: held.subarray(0, held.length - GCM_TAG_BYTES), tag: held.subarray(held.length - GCM_TAG_BYTES) };
    },
  };
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

// Decrypts piece by piece; the plaintext pieces are kept to ourselves until the tag is
// checked, so nothing of a damaged vault ever leaves here. The cipher, the hash and the
// Blobs copy what they are given, so each piece's buffers are freed once used.
// onProgress gets the share of the ciphertext read.
async function decryptPieces(ctrKey, iv, ciphertext, mimeType, onProgress) {
  const [gcm, codec] = await Promise.all([createGcmStream(ctrKey, iv, { decrypt: true }), createBase64Codec()]);
  return wipedAfter(gcm, openPieces(ciphertext, mimeType, gcm, codec, onProgress));
}

async function openPieces(ciphertext, mimeType, gcm, codec, onProgress) {
  const decoder = createBase64PieceDecoder(codec);
  const splitter = createTagSplitter();
  const parts = [];
  // The first bytes, all the preview reads, so that no copy of the whole is made.
  let head = new Uint8Array(0);
  let read = 0;
  const open = async (sealed) => {
    const plain = await gcm.update(sealed);
    if (head.length < PREVIEW_BYTES) head = concatBytes(head, plain.subarray(0, PREVIEW_BYTES - head.length));
    parts.push(new Blob([plain]));
    releaseBuffer(plain.buffer);
  };
  for await (const { text, bytes, held } of ciphertext.pieces()) {
    // The splitter keeps copies of the bytes it holds back.
    read += bytes ? bytes.length : text.length;
    const decoded = bytes ? decoder.pushBytes(bytes) : decoder.push(text, false);
    if (bytes && !held) releaseBuffer(bytes.buffer);
    for (const sealed of splitter.push(decoded)) await open(sealed);
    releaseBuffer(decoded.buffer);
    onProgress(Math.min(1, read / ciphertext.length));
  }
  for (const sealed of splitter.push(decoder.end())) await open(sealed);
  const ending = splitter.end();
  if (!ending) throw new Error('The ciphertext is shorter than its tag');
  if (ending.rest.length) await open(ending.rest);
  if (!sameBytes(await gcm.finish(), ending.tag)) throw new Error('The tag does not match');
  return { blob: new Blob(parts, { type: mimeType }), fileBytes: head };
}

async function decryptOneShot(key, iv, ciphertext, mimeType) {
  const sealed = base64ToArrayBuffer(ciphertext);
  const plaintext = await crypto.subtle.decrypt({ name: 'AES-GCM', iv, tagLength: GCM_TAG_BITS }, key, sealed);
  releaseBuffer(sealed);
  const fileBytes = new Uint8Array(plaintext);
  return { blob: new Blob([fileBytes], { type: mimeType }), fileBytes };
}

// The host deciphers a ciphertext it holds with the key's raw bits; the page's copy of the
// key is wiped as it is handed over. A tag that does not verify reads as a wrong password.
async function decryptOnHost(ciphertext, password, salt, iv, keyLength, onProgress) {
  const key = await deriveRawKey(password, salt, keyLength);
  // WebCrypto takes no empty IV: such a vault opens on no road.
  if (iv.byteLength === 0) throw new Error(t('open.errorWrongPassword'));
  const opened = await ciphertext.hostOpen(key, iv, PREVIEW_BYTES, onProgress);
  if (!opened) throw new Error(t('open.errorWrongPassword'));
  return opened;
}

// The checks come before the key derivation, so a refused vault costs nothing. Every
// failure of the decryption itself reads as a wrong password, but for a fault in the
// file's JSON text found on the way. onProgress hears how far a large vault's pieces are.
export async function decryptVault(vault, password, onProgress = () => {}) {
  if (vault.format !== VAULT_FORMAT) throw new Error(t('error.invalid'));
  const now = Date.now();
  if (expiryTimeOf(vault.expiresAt) <= now) throw new Error(t('error.expired'));
  const limit = countOf(vault.maxOpens);
  if (limit > 0 && countOf(vault.openCount) >= limit) throw new Error(t('error.maxOpens'));
  const salt = base64ToArrayBuffer(vault.salt);
  const iv = base64ToArrayBuffer(vault.iv);
  const ciphertext = VaultCiphertext.of(vault.ciphertext);
  if (ciphertext.opensOnHost) return decryptOnHost(ciphertext, password, salt, iv, vault.keyLength, onProgress);
  const oneShot = ciphertext.opensInOneCall;
  const key = oneShot
    ? await deriveKey(password, salt, vault.keyLength)
    : await deriveKey(password, salt, vault.keyLength, 'AES-CTR');
  try {
    if (oneShot) return await decryptOneShot(key, iv, ciphertext.value, vault.mimeType);
    return await decryptPieces(key, iv, ciphertext, vault.mimeType, onProgress);
  } catch (err) {
    if (err instanceof VaultTextError) throw err;
    throw new Error(t('open.errorWrongPassword'), { cause: err });
  }
}

// A date and time without a zone parses as local time.
function parseLocalDateTime(text) {
  return LOCAL_DATE_TIME.test(text) ? Date.parse(text) : NaN;
}

// The expiry a chosen local date and time gives: none unless it lies ahead of `now`,
// at most MAX_EXPIRY_MS ahead (then `clamped`).
export function computeClampedExpiry(chosenText, now = Date.now()) {
  const chosen = parseLocalDateTime(chosenText ?? '');
  if (!(chosen > now)) return { expiresAt: null, clamped: false };
  const limit = now + MAX_EXPIRY_MS;
  if (chosen > limit) return { expiresAt: new Date(limit).toISOString(), clamped: true };
  return { expiresAt: new Date(chosen).toISOString(), clamped: false };
}
