// The create view: the security level, the open limit, the expiry and creating a vault.
import { currentLang, t } from './texts.js';
import {
  escapeHtml,
  formatBytes,
  formatDate,
  itemAfterKey,
  showKeyedText,
  showPlainText,
  tieError,
  untieError,
} from './helpers.js';
import { toast } from './shell.js';
import { useOneShot } from './vault-pieces.js';
import { MAX_EXPIRY_MS, SECURITY_LEVELS, computeClampedExpiry, encryptVault } from './vault-crypto.js';
import { vaultToJsonBlob } from './store-portable.js';
import { offerSave, withdrawSave } from './saving.js';
import { encryptVaultOnHost, pickedByHost } from './host-road.js';
import {
  buildShareLink,
  keepVault,
  progressBetween,
  runViewWorkflow,
  showStatusLine,
  showWorkflowSuccess,
  vaultDetailRows,
} from './workflow-steps.js';
import { updatePdfRecapCard } from './pdf-recap.js';

const PADLOCK_ICON =
  '<svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><rect x="3" y="11" width="18" height="11" rx="2"/><path d="M7 11V7a5 5 0 0 1 10 0v4"/></svg>';
const CREATE_PROGRESS = { started: 30, clamped: 55, encrypted: 85, done: 100 };
const MIN_PASSWORD_LENGTH = 6;

let selectedKeyLength = 256;
let selectedMaxOpens = 0;
// The vault the details tab shows, drawn again in a new language.
let detailedVault = null;
// The last created .vault, as offered on the download button: a Blob, or the host's file.
export let currentVaultBlob = null;
export let lastVaultRecap = null;
export const expiresAtInput = document.getElementById('expiresAt');

export function updateSecurityLevel(value) {
  const preset =
    SECURITY_LEVELS.find((p) => p.sliderValue === Number(value)) || SECURITY_LEVELS.find((p) => p.keyLength === 256);
  selectedKeyLength = preset.keyLength;
  // The slider's value is read as the preset's name, not its position.
  document.getElementById('securityLevel').setAttribute('aria-valuetext', preset.label);
  document.getElementById('securityLevelLabel').textContent = preset.label;
  document.getElementById('statusEncryption').textContent = preset.label;
  document.getElementById('securityLevelDescription').textContent = t(preset.descKey);
}

// The chips are a radio group: only the chosen one is a stop of Tab.
export function selectMaxOpenChip(chip) {
  document.querySelectorAll('.max-open-option').forEach((c) => {
    c.classList.toggle('is-active', c === chip);
    c.setAttribute('aria-checked', String(c === chip));
    c.tabIndex = c === chip ? 0 : -1;
  });
  selectedMaxOpens = Number(chip.dataset.value);
}

// The arrow keys, Home and End choose another chip and move the focus to it.
export function moveMaxOpenChoice(event) {
  const chip = itemAfterKey(Array.from(document.querySelectorAll('.max-open-option')), event.target, event.key);
  if (!chip) return;
  event.preventDefault();
  selectMaxOpenChip(chip);
  chip.focus();
}

// Both bounds use the offset in force now, in the input's YYYY-MM-DDTHH:mm form.
export function refreshExpiryMin() {
  const now = Date.now();
  const offsetMs = new Date(now).getTimezoneOffset() * 60000;
  const localText = (ms) => new Date(ms - offsetMs).toISOString().slice(0, 16);
  expiresAtInput.min = localText(now);
  expiresAtInput.max = localText(now + MAX_EXPIRY_MS);
}

function renderVaultSummary(vault) {
  const rows = vaultDetailRows(vault)
    .map(
      ([key, value]) => `
      <div class="win-file-card__row"><dt class="win-file-card__row-label">${t(key)}</dt><dd class="win-file-card__row-value">${escapeHtml(value)}</dd></div>`,
    )
    .join('');
  // The card keeps the language of its creation, and says which it is to a screen reader.
  const cardLang = currentLang === 'en' ? 'en' : 'it';
  document.getElementById('vaultPreview').innerHTML = `
    <div class="win-file-card" lang="${cardLang}">
      <div class="win-file-card__header">
        <div class="win-file-card__icon">${PADLOCK_ICON}</div>
        <div>
          <p class="win-file-card__name">${escapeHtml(vault.fileName)}</p>
          <p class="win-file-card__meta">${escapeHtml(vault.mimeType)}</p>
        </div>
      </div>
      <dl class="win-file-card__rows">${rows}
      </dl>
    </div>`;
  updateInspectorDetails(vault);
}

function updateInspectorDetails(vault) {
  const { fileName, mimeType, size, keyLength, expiresAt, maxOpens } = vault;
  detailedVault = { fileName, mimeType, size, keyLength, expiresAt, maxOpens };
  const byId = (id) => document.getElementById(id);
  showPlainText(byId('detailFileName'), vault.fileName || '—');
  showPlainText(byId('detailFileType'), vault.mimeType);
  byId('detailSize').textContent = formatBytes(vault.size);
  byId('detailSecurity').textContent = `AES-${vault.keyLength}-GCM`;
  if (vault.expiresAt) showPlainText(byId('detailExpiry'), formatDate(vault.expiresAt));
  else showKeyedText(byId('detailExpiry'), 'details.none');
  if (vault.maxOpens > 0) showPlainText(byId('detailOpens'), `${vault.maxOpens} max`);
  else showKeyedText(byId('detailOpens'), 'create.unlimited');
}

// A language switch draws the details tab's values again (its labels follow their keys).
export function redrawVaultDetails() {
  if (detailedVault) updateInspectorDetails(detailedVault);
}

function showShareLink(link) {
  const anchor = document.getElementById('shareLink');
  anchor.href = link;
  anchor.textContent = link;
  anchor.classList.remove('is-hidden');
  const aside = document.getElementById('shareLinkAside');
  aside.textContent = link;
  aside.classList.remove('is-hidden');
  const copyBtn = document.getElementById('copyShareLinkBtn');
  copyBtn.classList.remove('is-hidden');
  copyBtn.onclick = async () => {
    if (!navigator.clipboard) return;
    try {
      await navigator.clipboard.writeText(link);
    } catch {
      return; // a refused clipboard shows nothing here
    }
    toast(t('fm.linkCopied'), 'success');
  };
  document.getElementById('sharePdfCard').classList.add('is-ready');
}

// Clears what an earlier create offered: the recap, the PDF view's link and both save buttons.
function resetCreateResults() {
  withdrawSave(document.getElementById('downloadVaultBtn'));
  document.getElementById('downloadRecapPdfBtn').disabled = true;
  lastVaultRecap = null;
  updatePdfRecapCard(null);
  document.getElementById('shareLink').classList.add('is-hidden');
}

// The first problem of the fields, as its text's key and the field it is about; null for none.
function createInputProblem(file, password, confirmation) {
  if (!file) return { key: 'create.errorFile', fieldId: 'dropzone' };
  if (!password) return { key: 'create.errorPassword', fieldId: 'password' };
  if (password !== confirmation) return { key: 'create.errorPassword', fieldId: 'confirmPassword' };
  if (password.length < MIN_PASSWORD_LENGTH) return { key: 'create.errorPasswordShort', fieldId: 'password' };
  return null;
}

// The fields an error of the status line can be about.
const CREATE_FIELD_IDS = ['dropzone', 'password', 'confirmPassword'];

export async function createVault() {
  const file = document.getElementById('fileInput').files[0];
  const password = document.getElementById('password').value;
  const confirmation = document.getElementById('confirmPassword').value;
  const statusLine = document.getElementById('createStatus');
  resetCreateResults();
  for (const id of CREATE_FIELD_IDS) untieError(document.getElementById(id), statusLine);
  const problem = createInputProblem(file, password, confirmation);
  if (problem) {
    showStatusLine(statusLine, 'error', { key: problem.key });
    tieError(document.getElementById(problem.fieldId), statusLine);
    return;
  }

  await runViewWorkflow(
    {
      statusLine,
      buttonId: 'createVaultBtn',
      progressId: 'createProgress',
      barId: 'createProgressBar',
      startKey: 'create.encrypting',
      startPercent: CREATE_PROGRESS.started,
    },
    async (progress) => {
      const expiry = computeClampedExpiry(expiresAtInput.value);
      progress(CREATE_PROGRESS.clamped);
      const options = {
        expiresAt: expiry.expiresAt,
        maxOpens: selectedMaxOpens,
        keyLength: selectedKeyLength,
        onProgress: (share) => progress(progressBetween(CREATE_PROGRESS.clamped, CREATE_PROGRESS.encrypted, share)),
      };
      // A large file the host picked goes through the host; any other the page encrypts in one call.
      let vault;
      let vaultFile;
      if (!useOneShot(file.size) && (await pickedByHost(file))) {
        ({ vault, staged: vaultFile } = await encryptVaultOnHost(file, password, options));
      } else {
        vault = await encryptVault(file, password, options);
        vaultFile = vaultToJsonBlob(vault);
      }
      progress(CREATE_PROGRESS.encrypted);
      currentVaultBlob = vaultFile;
      renderVaultSummary(vault);

      const showCreated = (tooLargeToKeep) => {
        const link = buildShareLink(vault.id);
        showShareLink(link);
        lastVaultRecap = { vault, password, link };
        updatePdfRecapCard(lastVaultRecap);

        offerSave(document.getElementById('downloadVaultBtn'), vaultFile, `${vault.fileName || 'vault'}.vault`);
        document.getElementById('downloadRecapPdfBtn').disabled = false;
        progress(CREATE_PROGRESS.done);

        showWorkflowSuccess(statusLine, {
          successKey: 'create.success',
          notKeptKey: tooLargeToKeep && 'create.tooLargeToKeep',
          notes: [expiry.clamped && 'create.expiryClamped'],
          activity: t('activity.created', { file: vault.fileName }),
        });
      };
      // Read only now: the box may change while the encryption runs.
      if (document.getElementById('saveToFileManager').checked) {
        await keepVault({ ...vault, displayName: vault.fileName, savedAt: new Date().toISOString() }, showCreated);
      } else {
        showCreated(false);
      }
    },
  );
}
