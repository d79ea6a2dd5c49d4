// Saving files: through the host's dialog and scoped writes, else a browser download.
import { t } from './texts.js';
import { errorText } from './helpers.js';
import {
  markStatusBusy,
  markStatusDone,
  markStatusError,
  setBtnBusy,
  setStatus,
  showStatusKey,
  toast,
} from './shell.js';
import { releaseBuffer } from './vault-pieces.js';

const SAVED_FILE_TOAST_MS = 8000;
// Saving through the host: a blob up to wholeBodyMaxBytes travels as one request body, a
// larger one as pieces of pieceBytes, piecesInFlight at a time, so neither the page nor the
// host ever holds the whole file (measured with bench/e2e/save-pieces.mjs: four 4 MiB pieces
// at a time as fast as eight, holding less; larger pieces slower). Tests make the pieces small.
// How soon the page asks again how far a host's save is, while it has not begun.
const HOST_SAVE_POLL_MS = 50;
const HOST_WRITE = { wholeBodyMaxBytes: 4 * 1024 * 1024, pieceBytes: 4 * 1024 * 1024, piecesInFlight: 4 };

// A file the host holds (a host create's staged .vault, a host open's verified plaintext):
// the host itself puts it where the save dialog says. `size` is its length in bytes.
export class HostStagedFile {
  // `release()`, when given, lets the host drop the file once it is no longer offered.
  constructor(job, size, release = null) {
    this.job = job;
    this.size = size;
    this.release = () => {
      const given = release;
      release = null;
      given?.();
    };
  }
}

// Runs of characters other than these become one "-" in the names of saved files.
export const SAVE_NAME_UNSAFE_RUN = /[^A-Za-z0-9_.-]+/g;

// The buttons whose save runs now, and the view buttons whose save was withdrawn meanwhile.
const savingButtons = new WeakSet();
const withdrawnSaveButtons = new WeakSet();

// The host's invoke, looked up at each save: the global bridge's core module, else the internal bridge.
function findHostInvoke() {
  const core = window.drevantoHost && window.drevantoHost.core;
  if (core && typeof core.invoke === 'function') return core.invoke.bind(core);
  const internals = window.__drevantoInternals;
  if (internals && typeof internals.invoke === 'function') return internals.invoke.bind(internals);
  return null;
}

export function getHostFileApis() {
  const invoke = findHostInvoke();
  if (!invoke) return null;
  const writeFileRequest = (headers, bytes = new Uint8Array(0)) => invoke('plugin:fs|write_file', bytes, { headers });
  // encodeURIComponent keeps exactly the RFC 3986 unreserved and sub-delim marks - _ . ! ~ * ' ( ).
  const pathHeaders = (path) => ({ path: encodeURIComponent(path), options: '{}' });
  return {
    dialogApi: {
      save: (options) => invoke('plugin:dialog|save', { options }),
    },
    fsApi: {
      writeFile: (path, bytes) => writeFileRequest(pathHeaders(path), bytes),
      // A write in pieces: begin gives the write's id, pieces land at their offsets in any
      // order, end puts the file in place of the target, abort drops it.
      beginWrite: (path) => writeFileRequest({ ...pathHeaders(path), 'write-piece': 'begin' }),
      writePiece: (id, offset, bytes) => writeFileRequest({ 'write-id': id, 'write-offset': String(offset) }, bytes),
      endWrite: (id, size) => writeFileRequest({ 'write-id': id, 'write-piece': 'end', 'write-size': String(size) }),
      abortWrite: (id) => writeFileRequest({ 'write-id': id, 'write-piece': 'abort' }),
    },
    // The host road of a large picked file (host-road.js). The key goes as the raw body, so
    // that the page's copy is its own to wipe; the other arguments in a header.
    vaultApi: {
      picked: (file) => invoke('plugin:vault|picked', { file }),
      create: (key, args) =>
        invoke('plugin:vault|create', key, { headers: { 'create-args': encodeURIComponent(JSON.stringify(args)) } }),
      progress: (job, after) => invoke('plugin:vault|progress', { job, after }),
      save: (job, path) => invoke('plugin:vault|save', { job, path }),
      text: (job, from, length, slice) => invoke('plugin:vault|text', { job, slice, from, length }),
      read: (file) => invoke('plugin:vault|read', { file }),
      head: (job) => invoke('plugin:vault|head', { job }),
      decrypt: (key, args) =>
        invoke('plugin:vault|decrypt', key, { headers: { 'decrypt-args': encodeURIComponent(JSON.stringify(args)) } }),
      feed: (job, from, last, text) =>
        invoke('plugin:vault|feed', text, {
          headers: { 'feed-args': encodeURIComponent(JSON.stringify({ job, from, last })) },
        }),
      cancel: (job) => invoke('plugin:vault|cancel', { job }),
      preview: (job, length) => invoke('plugin:vault|preview', { job, length }),
    },
  };
}

// Up to piecesInFlight pieces travel at once, each read from the blob just before it is sent
// (the bridge carries bytes: the engine cannot hand a Blob body to the host). The first
// failure stops new pieces; those in flight settle before it is reported. onProgress gets
// the share written.
async function sendBlobPieces(fsApi, id, blob, onProgress) {
  const { pieceBytes, piecesInFlight } = HOST_WRITE;
  let nextOffset = 0;
  let written = 0;
  let failure = null;
  const sendNextPieces = async () => {
    while (!failure && nextOffset < blob.size) {
      const offset = nextOffset;
      nextOffset += pieceBytes;
      try {
        const piece = new Uint8Array(await blob.slice(offset, offset + pieceBytes).arrayBuffer());
        if (failure) return;
        // The request took a copy of the body.
        await fsApi.writePiece(id, offset, piece);
        written += piece.length;
        releaseBuffer(piece.buffer);
        if (!failure) onProgress(written / blob.size);
      } catch (err) {
        failure ??= { err };
      }
    }
  };
  await Promise.all(Array.from({ length: piecesInFlight }, sendNextPieces));
  if (failure) throw failure.err;
}

// The share of a host's save in place, as the host tells it while the save copies (a link is in
// place at once). Until the save has begun the host answers with the job's own progress;
// then it is asked again a little later.
async function followHostSave(vaultApi, staged, running, ended, onProgress) {
  for (let after = 0; running();) {
    const progress = await vaultApi.progress(staged.job, after).catch(() => null);
    if (!progress || !running()) return;
    if (progress.saved === undefined) {
      await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, HOST_SAVE_POLL_MS))]);
      continue;
    }
    onProgress(staged.size ? progress.saved / staged.size : 1);
    if (progress.saved >= staged.size) return;
    after = progress.saved;
  }
}

async function writeBlobToHost(host, path, blob, onProgress) {
  const { fsApi } = host;
  if (blob instanceof HostStagedFile) {
    const saving = host.vaultApi.save(blob.job, path);
    let running = true;
    const ended = saving.then(
      () => {
        running = false;
      },
      () => {
        running = false;
      },
    );
    await Promise.all([saving, followHostSave(host.vaultApi, blob, () => running, ended, onProgress)]);
    return;
  }
  if (blob.size <= HOST_WRITE.wholeBodyMaxBytes) {
    await fsApi.writeFile(path, new Uint8Array(await blob.arrayBuffer()));
    return;
  }
  const id = await fsApi.beginWrite(path);
  try {
    await sendBlobPieces(fsApi, id, blob, onProgress);
    await fsApi.endWrite(id, blob.size);
  } catch (err) {
    // The host has usually dropped the write already; this makes sure the old target stays.
    await fsApi.abortWrite(id).catch(() => {});
    throw err;
  }
}

// The dialog starts in its own folder: a name read from a vault file may carry directories.
function lastPathComponent(name) {
  const text = String(name ?? '');
  return text.slice(text.lastIndexOf('/') + 1);
}

// The notices come only once the host has answered the end of the write: the file is there.
async function saveBlobNative(blob, suggestedName, onProgress = () => {}) {
  const host = getHostFileApis();
  if (!host) return null;
  const chosenPath = await host.dialogApi.save({ defaultPath: lastPathComponent(suggestedName) });
  if (!chosenPath) return false;
  await writeBlobToHost(host, chosenPath, blob, onProgress);
  // The message box that follows is what a screen reader reads.
  toast('File salvato in: ' + chosenPath, 'success', SAVED_FILE_TOAST_MS, { quiet: true });
  alert('File salvato con successo:\n\n' + chosenPath);
  return chosenPath;
}

function legacyAnchorDownload(blob, fileName) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.click();
  URL.revokeObjectURL(url);
}

// Gives the chosen path, false for a cancelled dialog, null for a failed save (the user is
// told why), or the name of a browser download where the page has no host. A failure on
// the host road is not followed by a browser download: in the host's web view that would
// open a second dialog, and its notice would claim a file that may never be written.
async function downloadBlob(blob, suggestedName, onProgress) {
  let saved;
  try {
    saved = await saveBlobNative(blob, suggestedName, onProgress);
  } catch (err) {
    const message = `${t('error.saveFailed')} ${errorText(err)}`;
    toast(message, 'error', SAVED_FILE_TOAST_MS, { quiet: true });
    alert(message);
    return null;
  }
  if (saved !== null) return saved;
  legacyAnchorDownload(blob, suggestedName);
  toast('File scaricato: ' + suggestedName + '. Controlla la cartella Download.', 'success', SAVED_FILE_TOAST_MS, {
    quiet: true,
  });
  alert('File scaricato: ' + suggestedName + '\n\nControlla la cartella Download.');
  return suggestedName;
}

// A save with the status bar busy until it ends; on the piece road the bar shows how far
// the write is, unheard (the busy text was heard). The bar then says how it ended (a
// cancelled dialog: ready at once, unheard).
export async function saveShowingStatus(blob, name) {
  markStatusBusy();
  const result = await downloadBlob(blob, name, (share) => {
    setStatus('busy', t('status.saving', { n: Math.floor(share * 100) }), { announce: false });
  });
  if (result === null) markStatusError();
  else if (result === false) showStatusKey('', 'status.ready', { announce: false });
  else markStatusDone();
  return result;
}

// The button that started a save stays busy until the save ends, whatever its result; a
// click meanwhile (by the button or by a menu for the same file) starts nothing.
export async function saveFromButton(button, blob, name) {
  if (savingButtons.has(button)) return undefined;
  savingButtons.add(button);
  setBtnBusy(button, true);
  try {
    return await saveShowingStatus(blob, name);
  } finally {
    savingButtons.delete(button);
    setBtnBusy(button, false);
    button.disabled = withdrawnSaveButtons.has(button);
  }
}

// A view's save button offers one file; an offer made or withdrawn while the button's
// save runs shows once that save ends.
export function offerSave(button, blob, name) {
  withdrawnSaveButtons.delete(button);
  button.onclick = () => saveFromButton(button, blob, name);
  button.disabled = savingButtons.has(button);
}

export function withdrawSave(button) {
  withdrawnSaveButtons.add(button);
  button.onclick = null;
  button.disabled = true;
}
