// The create view: the security level, the open limit, the expiry and creating a vault.
import { t } from './texts.js';
import { escapeHtml, formatBytes, formatDate, showKeyedText, showPlainText } from './helpers.js';
import { toast } from './shell.js';
import { VAULT_ROAD, useOneShot } from './vault-pieces.js';
import { base64Length } from './vault-base64.js';
import { GCM_TAG_BYTES } from './vault-gcm.js';
import { VaultCiphertext } from './vault-ciphertext.js';
import { MAX_EXPIRY_MS, SECURITY_LEVELS, computeClampedExpiry, encryptVault } from './vault-crypto.js';
import { vaultToJsonBlob } from './store-portable.js';
import { offerSave, withdrawSave } from './saving.js';
import { encryptVaultOnHost, pickedByHost } from './host-road.js';
import {
  buildShareLink,
  keepAndShowVault,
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
// The last created .vault, as offered on the download button: a Blob, or the host's file.
export let currentVaultBlob = null;
export let lastVaultRecap = null;
export const expiresAtInput = document.getElementById('expiresAt');

export function updateSecurityLevel(value) {
  const preset =
    SECURITY_LEVELS.find((p) => p.sliderValue === Number(value)) || SECURITY_LEVELS.find((p) => p.keyLength === 256);
  selectedKeyLength = preset.keyLength;
  document.getElementById('securityLevelLabel').textContent = preset.label;
  document.getElementById('statusEncryption').textContent = preset.label;
  document.getElementById('securityLevelDescription').textContent = t(preset.descKey);
}

export function selectMaxOpenChip(chip) {
  document.querySelectorAll('.max-open-option').forEach((c) => c.classList.toggle('is-active', c === chip));
  selectedMaxOpens = Number(chip.dataset.value);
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
      <div class="win-file-card__row"><span class="win-file-card__row-label">${t(key)}</span><span class="win-file-card__row-value">${escapeHtml(value)}</span></div>`,
    )
    .join('');
  document.getElementById('vaultPreview').innerHTML = `
    <div class="win-file-card">
      <div class="win-file-card__header">
        <div class="win-file-card__icon">${PADLOCK_ICON}</div>
        <div>
          <p class="win-file-card__name">${escapeHtml(vault.fileName)}</p>
          <p class="win-file-card__meta">${escapeHtml(vault.mimeType)}</p>
        </div>
      </div>
      <div class="win-file-card__rows">${rows}
      </div>
    </div>`;
  updateInspectorDetails(vault);
}

function updateInspectorDetails(vault) {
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

function createInputProblem(file, password, confirmation) {
  if (!file) return 'create.errorFile';
  if (!password || password !== confirmation) return 'create.errorPassword';
  if (password.length < MIN_PASSWORD_LENGTH) return 'create.errorPasswordShort';
  return '';
}

export async function createVault() {
  const file = document.getElementById('fileInput').files[0];
  const password = document.getElementById('password').value;
  const confirmation = document.getElementById('confirmPassword').value;
  const statusLine = document.getElementById('createStatus');
  resetCreateResults();
  const problem = createInputProblem(file, password, confirmation);
  if (problem) {
    showStatusLine(statusLine, 'error', { key: problem });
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
      // The text for the store is made with the bytes when the vault is likely to be kept.
      const keepText =
        document.getElementById('saveToFileManager').checked &&
        base64Length(file.size + GCM_TAG_BYTES) <= VAULT_ROAD.keepMaxChars;
      const options = {
        expiresAt: expiry.expiresAt,
        maxOpens: selectedMaxOpens,
        keyLength: selectedKeyLength,
        onProgress: (share) => progress(progressBetween(CREATE_PROGRESS.clamped, CREATE_PROGRESS.encrypted, share)),
      };
      // A large file the host picked, not to be kept, goes through the host; any other the page encrypts.
      let vault;
      let vaultFile;
      if (!useOneShot(file.size) && !keepText && (await pickedByHost(file))) {
        ({ vault, staged: vaultFile } = await encryptVaultOnHost(file, password, options));
      } else {
        vault = await encryptVault(file, password, { ...options, keepText });
        vaultFile = vaultToJsonBlob(vault);
      }
      progress(CREATE_PROGRESS.encrypted);
      currentVaultBlob = vaultFile;
      renderVaultSummary(vault);

      // Read only now: the box may change while the encryption runs.
      const tooLargeToKeep =
        document.getElementById('saveToFileManager').checked &&
        !(await keepAndShowVault({ ...vault, displayName: vault.fileName, savedAt: new Date().toISOString() }));
      VaultCiphertext.of(vault.ciphertext).forgetHeldText();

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
    },
  );
}
