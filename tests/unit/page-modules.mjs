// The page's pure modules in node, as one set of names (in the page each is a global), and
// a fetch that answers the page's own asset keys ("/wasm/base64.wasm") with the files of the
// asset list, so the modules load their WebAssembly as they do in the page.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { contentTypeByExtension, listAssets } from '../../scripts/asset-manifest.mjs';

export * from '../../page/scripts/preferences.js';
export * from '../../page/scripts/texts.js';
export * from '../../page/scripts/helpers.js';
export * from '../../page/scripts/vault-pieces.js';
export * from '../../page/scripts/vault-base64.js';
export * from '../../page/scripts/vault-gcm.js';
export * from '../../page/scripts/vault-ciphertext.js';
export * from '../../page/scripts/vault-crypto.js';
export * from '../../page/scripts/store-db.js';
export * from '../../page/scripts/store-portable.js';
export * from '../fixtures/records.mjs';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Built into one folder that every test file shares: the asset list compiles the WebAssembly
// only when its source or flags changed, and replaces a module's file whole.
const assets = new Map(listAssets(path.join(root, 'build/unit-assets')));

const realFetch = globalThis.fetch;
globalThis.fetch = async (resource, options) => {
  const address = resource instanceof Request ? resource.url : String(resource);
  if (!address.startsWith('/')) return realFetch(resource, options);
  // A path of the page's origin: its asset, or what the page-test server answers without one.
  const file = assets.get(address);
  if (!file) return new Response(`not found: ${address}`, { status: 404, headers: { 'Content-Type': 'text/plain' } });
  return new Response(await fs.promises.readFile(file), {
    headers: { 'Content-Type': contentTypeByExtension(address) },
  });
};

export function randomBytes(length) {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
  return bytes;
}

// Bytes of any view as a Buffer, without copying.
const bufferOf = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
export const hex = (bytes) => bufferOf(bytes).toString('hex');
export const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
export const base64Of = (bytes) => bufferOf(bytes).toString('base64');
export const sameBytes = (a, b) => bufferOf(a).equals(bufferOf(b));
