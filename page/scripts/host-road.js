// The host road of a large picked file: the page derives the key and makes every field of
// the record; the host reads the file once, enciphers it (AES-GCM) and writes the .vault
// into a file of its own, then saves that file where the user chooses. Only a file the
// host's own chooser picked takes it: the host reads no other.
import { base64Length, arrayBufferToBase64 } from './vault-base64.js';
import { GCM_TAG_BYTES } from './vault-gcm.js';
import { VaultCiphertext } from './vault-ciphertext.js';
import { deriveRawKey, drawSaltAndIv, vaultRecord } from './vault-crypto.js';
import { vaultToJsonBlob } from './store-portable.js';
import { HostStagedFile, getHostFileApis } from './saving.js';

// What the host knows the page's File by.
function fileIdentity(file) {
  return { name: file.name, size: file.size, lastModified: file.lastModified };
}

// Whether the host picked this File and can read it; false without a host.
export async function pickedByHost(file) {
  const vaultApi = getHostFileApis()?.vaultApi;
  if (!vaultApi || !(file instanceof File)) return false;
  try {
    return (await vaultApi.picked(fileIdentity(file))) === true;
  } catch {
    return false; // a host that cannot say leaves the file to the page
  }
}

// The .vault's JSON text around its ciphertext string, as the page's writer makes it: the
// record written with a stand-in (plain Base64, so written as it is) cut out of the text.
async function textAroundCiphertext(record) {
  const standIn = arrayBufferToBase64(crypto.getRandomValues(new Uint8Array(24)));
  const text = await vaultToJsonBlob({ ...record, ciphertext: standIn }).text();
  const at = text.indexOf(standIn);
  return { before: text.slice(0, at), after: text.slice(at + standIn.length) };
}

// The same record as encryptVault makes, its .vault file held by the host. Gives the record
// (its ciphertext a VaultCiphertext of the host's file, which a keep reads from the host)
// and the file to offer for saving.
// options as encryptVault's; onProgress hears the share the host has enciphered.
export async function encryptVaultOnHost(file, password, options = {}) {
  const { vaultApi } = getHostFileApis();
  const secrets = drawSaltAndIv();
  const record = vaultRecord(
    file,
    secrets,
    VaultCiphertext.ofHostStaged(base64Length(file.size + GCM_TAG_BYTES)),
    options,
  );
  const { before, after } = await textAroundCiphertext(record);
  const key = await deriveRawKey(password, secrets.salt, record.keyLength);
  // The bridge copies the key as the call is made; the page's copy goes at once.
  const started = vaultApi.create(key, { file: fileIdentity(file), iv: record.iv, before, after });
  key.fill(0);
  const { job } = await started;
  // The store reads the host's Base64 when the vault is kept, in place of the stand-in's value.
  record.ciphertext = VaultCiphertext.ofHostStaged(record.ciphertext.length, async (from, length) => {
    const { text } = await vaultApi.text(job, from, length);
    if (typeof text !== 'string' || text.length !== length) throw new Error('the host gave a wrong run of Base64');
    return text;
  });
  const onProgress = options.onProgress || (() => {});
  for (let sealed = 0; ;) {
    const progress = await vaultApi.progress(job, sealed);
    onProgress(progress.size ? progress.sealed / progress.size : 1);
    if (progress.done) return { vault: record, staged: new HostStagedFile(job, progress.written) };
    sealed = progress.sealed;
  }
}
