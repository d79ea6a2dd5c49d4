// Steps every view workflow shares: status lines, progress bars, the run of a workflow,
// its success, the keep step and the share link.
import { t } from './texts.js';
import { errorText, formatBytes, formatDate, isShown, tieError, writeLiveText } from './helpers.js';
import { markStatusBusy, markStatusDone, markStatusError, setBtnBusy, toast } from './shell.js';
import { logActivity } from './shell-aids.js';
import { keepVaultIfItFits } from './store-portable.js';
import { renderFileManager } from './file-manager-view.js';

const PROGRESS_HIDE_DELAY_MS = 500;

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

// The keep step of both view workflows: a kept vault is drawn in the file manager at once.
export async function keepAndShowVault(record) {
  const kept = await keepVaultIfItFits(record);
  if (kept) renderFileManager();
  return kept;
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
