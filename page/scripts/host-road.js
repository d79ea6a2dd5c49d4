// The host road of a large picked file: the page derives the key and makes every field of
// the record; the host reads the file once, enciphers it (AES-GCM) and writes the .vault
// into a file of its own, then saves that file where the user chooses. A large .vault is
// read by the host once too: the page parses its text with JSON.parse, each ciphertext
// string stood in, and the host deciphers the one the record holds into a file of its own,
// released only once its tag is verified. Only a file the host's own chooser picked takes
// this road: the host reads no other.
import { base64Length, arrayBufferToBase64, base64ToArrayBuffer } from './vault-base64.js';
import { VaultCiphertext } from './vault-ciphertext.js';
import { GCM_TAG_BYTES, deriveRawKey, drawSaltAndIv, vaultRecord } from './vault-crypto.js';
import { readVaultFile, vaultToJsonBlob } from './store-portable.js';
import { dbGet, dbGetRecord, dbReadPieces } from './store-db.js';
import { useOneShot } from './vault-pieces.js';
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
  record.ciphertext = VaultCiphertext.ofHostStaged(record.ciphertext.length, {
    readText: (from, length) => readHostText(vaultApi, job, from, length),
  });
  const done = await followJob(vaultApi, job, options.onProgress);
  return { vault: record, staged: new HostStagedFile(job, done.written) };
}

// Waits for a host job's end, telling onProgress the share done; gives its last progress.
async function followJob(vaultApi, job, onProgress = () => {}) {
  for (let sealed = 0; ;) {
    const progress = await vaultApi.progress(job, sealed);
    onProgress(progress.size ? progress.sealed / progress.size : 1);
    if (progress.done) return progress;
    sealed = progress.sealed;
  }
}

// A job that is gone already is ended as well.
function cancelHostJob(vaultApi, job) {
  vaultApi.cancel(job).catch(() => {});
}

// A run of the host's Base64 for the store, checked to be as long as asked.
async function readHostText(vaultApi, job, from, length, slice) {
  const { text } = await vaultApi.text(job, from, length, slice);
  if (typeof text !== 'string' || text.length !== length) throw new Error('the host gave a wrong run of Base64');
  return text;
}

// The end of a host decrypt (opening): null when its tag did not verify, else its plaintext
// as a file the host holds and the first previewBytes of it for the preview.
async function openedOnHost(vaultApi, opening, previewBytes, onProgress) {
  const done = await followJob(vaultApi, opening, onProgress);
  if (!done.opened) return null;
  const blob = new HostStagedFile(opening, done.written, () => cancelHostJob(vaultApi, opening));
  try {
    const { bytes } = await vaultApi.preview(opening, previewBytes);
    return { blob, fileBytes: new Uint8Array(base64ToArrayBuffer(bytes)) };
  } catch (err) {
    blob.release();
    throw err;
  }
}

// The ciphertext string `slice` of a .vault the host read (job): the store reads it from the
// host, and the host deciphers it. The plaintext's first previewBytes come back for the preview.
function hostSliceCiphertext(vaultApi, job, slice, { length, ascii }) {
  const openOnHost = async (key, iv, previewBytes, onProgress) => {
    const started = vaultApi.decrypt(key, { job, slice, iv: arrayBufferToBase64(iv) });
    key.fill(0);
    const { job: opening } = await started;
    return openedOnHost(vaultApi, opening, previewBytes, onProgress);
  };
  return VaultCiphertext.ofHostStaged(length, {
    readText: (from, n) => readHostText(vaultApi, job, from, n, slice),
    openOnHost,
    release: () => cancelHostJob(vaultApi, job),
    ascii: ascii !== false,
  });
}

const asciiEncoder = new TextEncoder();

// Stored pieces joined into bodies of this many bytes at most: each request across the bridge
// costs about as much as a few MiB of its body.
const FEED_BODY_BYTES = 4 * 1048576;

// A kept vault's ciphertext, whose stored pieces (Base64 texts, or their Latin-1 bytes)
// `pieces()` reads one after another: the host deciphers them as they are handed over, joined
// into bodies of FEED_BODY_BYTES, so the page holds a few at a time. `length`, the characters
// it is expected to hold, only measures the progress. Without a host, or for an IV (the
// record's Base64) that the host's cipher does not take, null.
export function storedCiphertextOnHost(length, pieces, ivText) {
  const vaultApi = getHostFileApis()?.vaultApi;
  if (!vaultApi || ivLongerThanHostTakes(ivText)) return null;
  const openOnHost = async (key, iv, previewBytes, onProgress) => {
    const started = vaultApi.decrypt(key, { iv: arrayBufferToBase64(iv) });
    key.fill(0);
    const { job } = await started;
    // Two bodies in turn: the next is filled while the host takes the one before.
    const bodies = [new Uint8Array(FEED_BODY_BYTES), new Uint8Array(FEED_BODY_BYTES)];
    let filled = 0;
    let fed = 0;
    let sending = Promise.resolve();
    const send = async (bytes) => {
      await sending;
      const from = fed;
      fed += bytes.length;
      sending = vaultApi.feed(job, from, false, bytes).then(() => onProgress(length ? Math.min(fed / length, 1) : 1));
    };
    const flush = async () => {
      if (filled === 0) return;
      const body = bodies[0].subarray(0, filled);
      bodies.reverse();
      filled = 0;
      await send(body);
    };
    // Adds a piece to the body being filled; false when it fits no body whole.
    const append = (value) => {
      const room = bodies[0].subarray(filled);
      if (value instanceof Uint8Array) {
        if (value.length > room.length) return false;
        room.set(value);
        filled += value.length;
        return true;
      }
      const { read, written } = asciiEncoder.encodeInto(value, room);
      if (read !== value.length) return false;
      filled += written;
      return true;
    };
    try {
      for await (const value of pieces()) {
        // A stored value that is no text (a damaged record's) opens on no road.
        if (typeof value !== 'string' && !(value instanceof Uint8Array)) {
          await sending;
          cancelHostJob(vaultApi, job);
          return null;
        }
        if (append(value)) continue;
        await flush();
        if (append(value)) continue;
        await send(typeof value === 'string' ? asciiEncoder.encode(value) : value);
      }
      await flush();
      await sending;
      await vaultApi.feed(job, fed, true, new Uint8Array(0));
    } catch (err) {
      sending.catch(() => {});
      cancelHostJob(vaultApi, job);
      throw err;
    }
    return openedOnHost(vaultApi, job, previewBytes);
  };
  return VaultCiphertext.ofHostStaged(length, { openOnHost });
}

// The host's cipher takes IVs of at most this many bytes; WebCrypto takes longer ones.
const HOST_IV_MAX_BYTES = 128;

function ivLongerThanHostTakes(iv) {
  if (typeof iv !== 'string') return false;
  try {
    return base64ToArrayBuffer(iv).byteLength > HOST_IV_MAX_BYTES;
  } catch {
    return false; // the page's checks refuse it as ever
  }
}

async function startsWithUtf16Mark(file) {
  let mark;
  try {
    mark = new Uint8Array(await file.slice(0, 2).arrayBuffer());
  } catch {
    return false; // a file the engine cannot read now (changed since the pick): the host says why
  }
  const [first, second] = mark;
  return (first === 0xff && second === 0xfe) || (first === 0xfe && second === 0xff);
}

// A kept vault as an open reads it: a large one's ciphertext fed to the host from the store
// one piece after another, another read whole (one WebCrypto call); null when none is kept.
export async function readKeptVault(id, onWholeRead) {
  const record = await dbGetRecord(id);
  if (!record) return null;
  if (!useOneShot(Number(record.size) || 0)) {
    const size = Number(record.size) + GCM_TAG_BYTES;
    const ciphertext = storedCiphertextOnHost(base64Length(size), () => dbReadPieces(id), record.iv);
    if (ciphertext) return { ...record, ciphertext };
  }
  return dbGet(id, onWholeRead);
}

// readVaultFile's result for a large .vault the host picked: the host reads the file once
// and gives its text, each top-level ciphertext string stood in by a marker fresh for this
// read, and JSON.parse says what it means (its refusals are the parser's own). The record's
// ciphertext is then the host's slice of the string it holds. onProgress hears the reading.
export async function readVaultFileOnHost(file, onProgress = () => {}) {
  // A file in UTF-16 is decoded by the page's own reading alone.
  if (await startsWithUtf16Mark(file)) return readVaultFile(file);
  const { vaultApi } = getHostFileApis();
  const { job } = await vaultApi.read(fileIdentity(file));
  let slice = -1;
  try {
    await followJob(vaultApi, job, onProgress);
    const { text, marker, slices } = await vaultApi.head(job);
    const parsed = JSON.parse(new TextDecoder().decode(base64ToArrayBuffer(text)));
    slice = slices.findIndex((_, i) => parsed?.ciphertext === `${marker}${i}`);
    if (slice < 0) return parsed;
    // An IV longer than the host's cipher takes opens on the page's own road.
    if (ivLongerThanHostTakes(parsed.iv)) {
      slice = -1;
      return readVaultFile(file);
    }
    return { ...parsed, ciphertext: hostSliceCiphertext(vaultApi, job, slice, slices[slice]) };
  } finally {
    // A read whose text holds no ciphertext of the host's is done with.
    if (slice < 0) cancelHostJob(vaultApi, job);
  }
}
