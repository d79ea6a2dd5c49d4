// Steps every view workflow shares: status lines, progress bars, the run of a workflow,
// its success, the keep step and the share link.
import { t } from './texts.js';
import { errorText, formatBytes, formatDate, isShown, tieError, writeLiveText } from './helpers.js';
import { markStatusBusy, markStatusDone, markStatusError, setBtnBusy, toast } from './shell.js';
import { logActivity } from './shell-aids.js';
import { VaultCiphertext } from './vault-ciphertext.js';
import { dbPutNamingPieces, dbPutPieces } from './store-db.js';
import { keepVaultIfItFits } from './store-portable.js';
import { renderFileManager } from './file-manager-view.js';

const PROGRESS_HIDE_DELAY_MS = 500;

// Keeps made after a workflow's success write their records one after another, so that the
// status bar's keep line shows the one at its turn; their pieces are put from the start.
let keepQueue = Promise.resolve(true);
// The large keeps queued or running, by vault id.
const keepsById = new Map();

// kind: '' (neutral), 'error' or 'success'; a key keeps the line translatable. The line
// sits below the fields and may be out of sight: a change brings it in. It is a polite live
// region; an error is heard at once.
export function showStatusLine(el, kind, { key, text }) {
  el.className = kind ? `win-status is-${kind}` : 'win-status';
  if (key) el.dataset.i18n = key;
  else delete el.dataset.i18n;
  writeLiveText(el, key ? t(key) : text, { alert: kind === 'error' });
  el.scrollIntoView({ block: 'nearest' });
}

// The box is the progress bar a screen reader reads; the bar inside draws it.
function showProgress(box, bar, percent) {
  box.classList.remove('is-hidden');
  box.setAttribute('aria-valuenow', String(percent));
  bar.style.width = `${percent}%`;
}

// The bar's width a share of the way from one step to the next, in whole percents.
export function progressBetween(from, to, share) {
  return Math.floor(from + (to - from) * share);
}

// The bar keeps its width while hidden, so the next run starts from it.
function hideProgressSoon(box) {
  setTimeout(() => box.classList.add('is-hidden'), PROGRESS_HIDE_DELAY_MS);
}

// The frame both view workflows share: busy states and the progress bar around `work`,
// and the one error handler, which reports in the view's status line, the status bar
// and a toast, and ties the line to the field `errorField` names for the error, if any.
// `work` gets a function that moves the bar.
export async function runViewWorkflow(
  { statusLine, buttonId, progressId, barId, startKey, startPercent, errorField },
  work,
) {
  const button = document.getElementById(buttonId);
  const progressBox = document.getElementById(progressId);
  const progressBar = document.getElementById(barId);
  showStatusLine(statusLine, '', { key: startKey });
  markStatusBusy();
  setBtnBusy(button, true);
  showProgress(progressBox, progressBar, startPercent);
  try {
    await work((percent) => showProgress(progressBox, progressBar, percent));
  } catch (err) {
    showStatusLine(statusLine, 'error', { text: errorText(err) });
    const field = errorField && errorField(err);
    if (field) tieError(field, statusLine);
    markStatusError();
    toast(errorText(err), 'error', undefined, { quiet: isShown(statusLine) });
  } finally {
    setBtnBusy(button, false);
    hideProgressSoon(progressBox);
  }
}

// The end both view workflows share. The status line adds each note after the success text;
// a vault too large to keep is also told by a toast of its own.
export function showWorkflowSuccess(statusLine, { successKey, notKeptKey, notes = [], activity }) {
  const shownNotes = [...notes, notKeptKey].filter(Boolean);
  if (shownNotes.length) {
    showStatusLine(statusLine, 'success', { text: [t(successKey), ...shownNotes.map((key) => t(key))].join(' ') });
  } else {
    showStatusLine(statusLine, 'success', { key: successKey });
  }
  markStatusDone();
  logActivity(activity);
  // The line says all the toasts say, and is heard when it is shown.
  const quiet = isShown(statusLine);
  toast(t(successKey), 'success', undefined, { quiet });
  if (notKeptKey) toast(t(notKeptKey), 'info', undefined, { quiet });
}

function showKeepLine(percent) {
  document.getElementById('statusKeep').classList.remove('is-hidden');
  document.getElementById('statusKeepText').textContent = t('status.keeping', { n: percent });
  document.getElementById('statusKeepBar').style.width = `${percent}%`;
  document.getElementById('statusKeepProgress').setAttribute('aria-valuenow', String(percent));
}

function hideKeepLine() {
  document.getElementById('statusKeep').classList.add('is-hidden');
}

// Starts putting the pieces of a large keep's ciphertext at once, each as it is read; gives
// { written, follow }: the promise of what dbPutNamingPieces needs, and `follow(onShare)`,
// which tells onShare the share put so far and from then on.
function putPiecesNow(record, ciphertext) {
  let share = 0;
  let onShare = () => {};
  const written = dbPutPieces(record.id, ciphertext.piecesToStore(), ciphertext.length, (put) => {
    share = put;
    onShare(put);
  });
  written.catch(() => {}); // told at the keep's turn
  const follow = (listener) => {
    onShare = listener;
    listener(share);
  };
  return { written, follow };
}

// A large keep at its turn: its record, once its pieces are put, with the status bar's keep
// line following the share put; a failure is told by a toast. Gives whether stored.
async function keepShowingLine(record, pieces) {
  showKeepLine(0);
  try {
    pieces.follow((share) => showKeepLine(Math.floor(share * 100)));
    await dbPutNamingPieces(record, await pieces.written);
  } catch (err) {
    toast(`${t('error.keepFailed')} ${errorText(err)}`, 'error');
    return false;
  } finally {
    pieces.follow(() => {});
    hideKeepLine();
  }
  renderFileManager();
  return true;
}

// The keep step of every workflow that stores a vault (the create, the open, the import).
// `showSuccess(tooLargeToKeep)` is the workflow's end: a ciphertext too long for the store is
// not kept; a vault held whole is stored before it (it costs nothing, and a failure is the
// workflow's); one the host holds, or held in pieces, after it, with the status bar's keep line, so
// that its file and recap can be saved meanwhile. Its pieces are put at once, each as it is
// read, and its record at its turn in the queue: a keep that fails (or a window closed
// meanwhile) leaves no record, and the toast says so. Gives { stored }, a promise of whether it
// was stored; a stored vault is drawn in the file manager at once.
export async function keepVault(record, showSuccess = () => {}) {
  const ciphertext = VaultCiphertext.of(record.ciphertext);
  if (!ciphertext.fitsStore) {
    showSuccess(true);
    return { stored: Promise.resolve(false) };
  }
  if (!ciphertext.madeInPieces) {
    await keepVaultIfItFits(record);
    renderFileManager();
    showSuccess(false);
    return { stored: Promise.resolve(true) };
  }
  showSuccess(false);
  // What the host holds is read from now on, not at the keep's turn: a newer create drops its file.
  const pieces = putPiecesNow(record, ciphertext);
  const stored = keepQueue.then(() => keepShowingLine(record, pieces));
  keepQueue = stored;
  keepsById.set(record.id, stored);
  stored.finally(() => {
    if (keepsById.get(record.id) === stored) keepsById.delete(record.id);
  });
  return { stored };
}

// Ends when the keep of vault `id` that is queued or running ends (at once without one), so
// that an open of that vault counts against its stored copy rather than keeping it twice.
export function keepOfVault(id) {
  return keepsById.get(id) ?? Promise.resolve(false);
}

export const SHARE_LINK_PARAM = 'v';

// The page's own address, without query or fragment, with "v" set to the id (form-encoded).
export function buildShareLink(id) {
  const url = new URL(location.href);
  url.search = '';
  url.hash = '';
  url.searchParams.set(SHARE_LINK_PARAM, id);
  return url.href;
}

// Label key and shown value of the four rows of the details tab.
export function vaultDetailRows(vault) {
  return [
    ['details.size', formatBytes(vault.size)],
    ['details.security', `AES-${vault.keyLength}-GCM`],
    ['details.expiry', vault.expiresAt ? formatDate(vault.expiresAt) : t('details.none')],
    ['details.opens', vault.maxOpens > 0 ? `${vault.maxOpens} max` : t('create.unlimited')],
  ];
}
