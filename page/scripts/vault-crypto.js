// The vault core: key derivation, encrypting a file into a record and decrypting a
// record, the expiry and open-limit rules. Takes values and gives values.
import { t } from './texts.js';
import { releaseBuffer } from './vault-pieces.js';
import { arrayBufferToBase64, base64ToArrayBuffer } from './vault-base64.js';
import { VaultCiphertext } from './vault-ciphertext.js';

export const VAULT_FORMAT = 'drevanto-web';
const VAULT_VERSION = 1;
const VAULT_ALGORITHM = 'AES-GCM';
const DEFAULT_KEY_LENGTH = 256;
const PBKDF2_ITERATIONS = 250000;
const SALT_BYTES = 16;
const IV_BYTES = 12;
const GCM_TAG_BITS = 128;
export const GCM_TAG_BYTES = GCM_TAG_BITS / 8;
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

export async function deriveKey(password, salt, keyLength = DEFAULT_KEY_LENGTH) {
  return crypto.subtle.deriveKey(
    pbkdf2(salt),
    await passwordMaterial(password, 'deriveKey'),
    { name: 'AES-GCM', length: keyLength },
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

// One WebCrypto call at every size: a large file that the host's chooser picked goes
// through the host instead (encryptVaultOnHost). The options make the record's fields.
export async function encryptVault(file, password, options = {}) {
  const keyLength = options.keyLength || DEFAULT_KEY_LENGTH;
  const secrets = drawSaltAndIv();
  const ciphertext = await encryptFileOneShot(file, await deriveKey(password, secrets.salt, keyLength), secrets.iv);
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
  let opened;
  try {
    // WebCrypto takes no empty IV: such a vault opens on no road.
    if (iv.byteLength === 0) throw new Error(t('open.errorWrongPassword'));
    opened = await ciphertext.hostOpen(key, iv, PREVIEW_BYTES, onProgress);
  } finally {
    key.fill(0); // hostOpen wipes it as it hands it over; not if it failed first
  }
  if (!opened) throw new Error(t('open.errorWrongPassword'));
  return opened;
}

// The checks come before the key derivation, so a refused vault costs nothing. Every
// failure of the decryption itself reads as a wrong password. A ciphertext held in pieces
// (a large stored copy's) is joined and opened by one call too. onProgress hears how far
// the host's decryption is.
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
  const key = await deriveKey(password, salt, vault.keyLength);
  try {
    return await decryptOneShot(key, iv, await ciphertext.text(), vault.mimeType);
  } catch (err) {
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
