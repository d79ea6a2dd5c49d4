// The page's pure modules in node, as one set of names (in the page each is a global).
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export * from '../../page/scripts/preferences.js';
export * from '../../page/scripts/texts.js';
export * from '../../page/scripts/helpers.js';
export * from '../../page/scripts/vault-pieces.js';
export * from '../../page/scripts/vault-base64.js';
export * from '../../page/scripts/vault-ciphertext.js';
export * from '../../page/scripts/vault-crypto.js';
export * from '../../page/scripts/store-db.js';
export * from '../../page/scripts/store-portable.js';
export * from '../fixtures/records.mjs';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Bytes of any view as a Buffer, without copying.
const bufferOf = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
export const base64Of = (bytes) => bufferOf(bytes).toString('base64');
export const sameBytes = (a, b) => bufferOf(a).equals(bufferOf(b));
