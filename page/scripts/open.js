// The open view: opening a .vault file, its preview and save.
import { t } from './texts.js';
import { errorText, escapeHtml, tieError, untieError } from './helpers.js';
import { renderFileManager } from './file-manager-view.js';
import { useOneShot } from './vault-pieces.js';
import { VaultCiphertext } from './vault-ciphertext.js';
import { PREVIEW_BYTES, countOf, decryptVault } from './vault-crypto.js';
import { dbUpdate } from './store-db.js';
import { readVaultFile } from './store-portable.js';
import { offerSave, withdrawSave } from './saving.js';
import { pickedByHost, readKeptVault, readVaultFileOnHost } from './host-road.js';
import {
  keepOfVault,
  keepVault,
  progressBetween,
  runViewWorkflow,
  showStatusLine,
  showWorkflowSuccess,
} from './workflow-steps.js';

// The bar: the file read from `started`, the stored copy read from `parsed`, the
// decryption up to `decrypted`; `done` only with the success.
const OPEN_PROGRESS = { started: 40, parsed: 70, storedRead: 75, decrypted: 95, done: 100 };
let currentDecryptedBlob = null;
// Lets the host drop what it holds for the open shown last (the .vault it read, the
// decrypted file offered): called when the next open starts.
let releaseShownOpen = null;
export let currentDecryptedName = '';

// A record made by the create view always has these as text; anything else counts as empty.
function recordText(value) {
  return typeof value === 'string' ? value : '';
}

// A file name in the text form the import gives it: any value as text, none as empty.
function fileNameText(value) {
  return value === undefined || value === null ? '' : String(value);
}

function isPreviewableType(mimeType) {
  return mimeType.startsWith('text/') || mimeType.includes('json');
}

// The decoder drops a leading byte-order mark and shows broken sequences as U+FFFD.
// A large file's fileBytes hold only its first bytes; the blob gives the whole size.
function renderOpenPreview(decrypted, mimeType) {
  const preview = document.getElementById('openPreview');
  if (!isPreviewableType(mimeType)) {
    preview.innerHTML = `<p style="margin: 0;">${escapeHtml(t('open.binary'))}</p>`;
    return;
  }
  const head = new TextDecoder('utf-8').decode(decrypted.fileBytes.subarray(0, PREVIEW_BYTES));
  const more = decrypted.blob.size > PREVIEW_BYTES ? '...' : '';
  preview.innerHTML = `<pre style="margin: 0; white-space: pre-wrap; overflow-wrap: anywhere; font-family: Consolas, monospace; font-size: 12px;">${escapeHtml(head + more)}</pre>`;
}

// Enter in the password field opens, as the button does (which does nothing while busy).
export function openOnEnter(event) {
  if (event.key !== 'Enter' || event.isComposing) return;
  event.preventDefault();
  document.getElementById('openVaultBtn').click();
}

// The record a first keep stores: the file's fields with the counted open, then the local
// fields; the display name is the file's name as it was read, as an import keeps it.
function recordToKeepAfterOpen(parsed, counted) {
  return {
    ...parsed,
    ...counted,
    displayName: parsed.fileName,
    savedAt: new Date().toISOString(),
  };
}

export async function openVault() {
  const file = document.getElementById('vaultInput').files[0];
  const passwordField = document.getElementById('unlockPassword');
  const password = passwordField.value;
  const zone = document.getElementById('dropzoneOpen');
  const downloadBtn = document.getElementById('downloadOpenBtn');
  const statusLine = document.getElementById('openStatus');
  withdrawSave(downloadBtn);
  releaseShownOpen?.();
  releaseShownOpen = null;
  currentDecryptedBlob = null;
  untieError(zone, statusLine);
  untieError(passwordField, statusLine);
  if (!file) {
    showStatusLine(statusLine, 'error', { key: 'open.errorFile' });
    tieError(zone, statusLine);
    return;
  }
  if (!password) {
    showStatusLine(statusLine, 'error', { key: 'open.errorPassword' });
    tieError(passwordField, statusLine);
    return;
  }

  await runViewWorkflow(
    {
      statusLine,
      buttonId: 'openVaultBtn',
      progressId: 'openProgress',
      barId: 'openProgressBar',
      startKey: 'open.decrypting',
      startPercent: OPEN_PROGRESS.started,
      // A failed decryption is told as a wrong password; any other failure is the file's.
      errorField: (err) => (errorText(err) === t('open.errorWrongPassword') ? passwordField : zone),
    },
    async (progress) => {
      const large = !useOneShot(file.size);
      // A large file the host picked is read and deciphered by the host; any other file is
      // read as one text.
      const parsed =
        large && (await pickedByHost(file))
          ? await readVaultFileOnHost(file, (share) =>
              progress(progressBetween(OPEN_PROGRESS.started, OPEN_PROGRESS.parsed, share)),
            )
          : await readVaultFile(file);
      // What the host holds of the file is let go once the open fails, or once the next open
      // starts and the keep after this one is done: the read's decrypted file goes with it.
      const fromFile = VaultCiphertext.of(parsed?.ciphertext);
      let keep = null;
      let shown = false;
      try {
        keep = await openParsedVault(parsed, {
          password,
          large,
          progress,
          show: (decrypted, fileName, mimeType, tooLargeToKeep) => {
            shown = true;
            currentDecryptedBlob = decrypted.blob;
            currentDecryptedName = fileName;
            renderOpenPreview(decrypted, mimeType);
            offerSave(downloadBtn, currentDecryptedBlob, fileName);
            progress(OPEN_PROGRESS.done);
            showWorkflowSuccess(statusLine, {
              successKey: 'open.success',
              notKeptKey: tooLargeToKeep && 'open.tooLargeToKeep',
              activity: t('activity.opened', { file: fileName }),
            });
          },
        });
      } finally {
        const release = () => {
          currentDecryptedBlob?.release?.();
          if (keep) keep.stored.finally(() => fromFile.release());
          else fromFile.release();
        };
        if (shown) releaseShownOpen = release;
        else release();
      }
    },
  );
}

// The open from the file's record on: the stored copy, which carries the count and rules that
// are enforced, or the record is decrypted, then counted and kept, and `show` ends the open.
// Gives the keep's { stored } when one runs, else null.
async function openParsedVault(parsed, { password, large, progress, show }) {
  const keepBox = document.getElementById('openSaveToFileManager');
  // A keep of this vault still queued or running is its stored copy once it ends.
  await keepOfVault(parsed?.id);
  // The stored copy's ciphertext is read from the store once (a large one's by the host).
  const stored = await readKeptVault(
    parsed.id,
    large ? (share) => progress(progressBetween(OPEN_PROGRESS.parsed, OPEN_PROGRESS.storedRead, share)) : undefined,
  );
  const working = stored || parsed;
  const from = stored && large ? OPEN_PROGRESS.storedRead : OPEN_PROGRESS.parsed;
  progress(from);
  const decrypted = await decryptVault(working, password, (share) =>
    progress(progressBetween(from, OPEN_PROGRESS.decrypted, share)),
  );
  const counted = { openCount: countOf(working.openCount) + 1, lastOpenedAt: new Date().toISOString() };

  // The file's own name and type name the decrypted file and decide its preview.
  const fileName = fileNameText(parsed.fileName);
  const mimeType = recordText(parsed.mimeType);
  const showOpened = (tooLargeToKeep) => show(decrypted, fileName, mimeType, tooLargeToKeep);
  // Read only now, as the decryption has ended. Counting the open of a stored copy
  // writes its record alone; a first keep stores the ciphertext that was decrypted.
  if (!keepBox.checked) {
    showOpened(false);
  } else if (stored) {
    await dbUpdate(stored.id, counted);
    renderFileManager();
    showOpened(false);
  } else {
    return keepVault(recordToKeepAfterOpen(parsed, counted), showOpened);
  }
  return null;
}
