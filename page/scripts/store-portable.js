// The portable form: the .vault writer and reader, and the keep step that stores a vault
// when it fits.
import { CIPHERTEXT_KEY, VaultCiphertext, jsonValueParts } from './vault-ciphertext.js';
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

// Reads a .vault file as JSON, as one text at every size: a large one that the host's
// chooser picked is read by the host instead (readVaultFileOnHost).
export async function readVaultFile(file) {
  return JSON.parse(await file.text());
}
