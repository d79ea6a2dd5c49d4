// The file manager's actions: unlock, download, copy link, rename, delete, clear, import.
import { t } from './texts.js';
import { iconSvg } from './helpers.js';
import { confirmModal, focusContextMenu, openContextMenu, passwordModal, promptModal, toast } from './shell.js';
import { logActivity } from './shell-aids.js';
import { VAULT_ROAD, useOneShot } from './vault-pieces.js';
import { VaultCiphertext } from './vault-ciphertext.js';
import { VAULT_FORMAT, countOf, decryptVault } from './vault-crypto.js';
import { dbClear, dbDelete, dbGet, dbGetRecord, dbUpdate } from './store-db.js';
import { VAULT_HEAD_MAX_BYTES, readVaultFile, toPortableVault, vaultToJsonBlob } from './store-portable.js';
import { saveFromButton, saveShowingStatus } from './saving.js';
import { pickedByHost, readKeptVault, readVaultFileOnHost } from './host-road.js';
import { fmCardIds, fmCardName, foldSaveName, renderFileManager } from './file-manager-view.js';
import { buildShareLink, keepVault } from './workflow-steps.js';

// The menu sits at the button's left edge, this far below its bottom edge.
const FM_MENU_OFFSET_PX = 4;

// A record read for an action, without its ciphertext; a failed read counts as none, and
// the action does nothing.
async function readFmRecord(id) {
  try {
    return await dbGetRecord(id);
  } catch {
    return null;
  }
}

// The card's menu button says whether its menu is open, however the menu was opened.
function openFmContextMenu(x, y, id) {
  const items = [
    { id: 'open', label: t('fm.open'), icon: iconSvg('padlock', 14), onClick: () => fmUnlockFlow(id) },
    { id: 'download', label: t('fm.download'), icon: iconSvg('download', 14), onClick: () => fmDownload(id) },
    { id: 'copylink', label: t('fm.copyLink'), icon: iconSvg('copy', 14), onClick: () => fmCopyLink(id) },
    { id: 'rename', label: t('fm.rename'), icon: iconSvg('pencil', 14), onClick: () => fmRenameFlow(id) },
    { sep: true },
    { id: 'delete', label: t('fm.delete'), icon: iconSvg('bin', 14), danger: true, onClick: () => fmDeleteFlow(id) },
  ];
  openContextMenu(x, y, items, { button: fmCardButton(id, 'menu') });
}

// The dialog opens on the record alone; its first confirmed password reads the whole vault
// once, and a later try in the same dialog opens that same read.
export async function fmUnlockFlow(id) {
  let record;
  try {
    record = await dbGetRecord(id);
  } catch (err) {
    toast(err.message, 'error');
    return;
  }
  if (!record) {
    toast(t('fm.notFoundShared'), 'error');
    return;
  }
  const name = fmCardName(record);
  let vault = null;
  passwordModal({
    title: t('unlock.title'),
    text: t('unlock.text', { file: name }),
    placeholder: t('unlock.placeholder'),
    onConfirm: async (password) => {
      vault ??= await readKeptVault(id);
      if (!vault) throw new Error(t('fm.notFoundShared'));
      const { blob } = await decryptVault(vault, password);
      // Counted from the vault as read, so a failed write followed by another try counts once.
      await dbUpdate(id, { openCount: countOf(vault.openCount) + 1, lastOpenedAt: new Date().toISOString() });
      await saveShowingStatus(blob, vault.fileName);
      blob.release?.();
      toast(t('open.success'), 'success');
      logActivity(t('activity.opened', { file: name }));
      renderFileManager();
    },
  });
}

// The card's own download button is busy while its export runs, whichever control started it.
function fmCardButton(id, role) {
  const card = [...document.querySelectorAll('#fmGrid .win-fm-card')].find((c) => fmCardIds.get(c) === id);
  return card ? card.querySelector(`[data-role="${role}"]`) : null;
}

async function fmDownload(id) {
  let record;
  try {
    record = await dbGet(id);
  } catch {
    return;
  }
  if (!record) return;
  const blob = vaultToJsonBlob(toPortableVault(record));
  const name = foldSaveName(fmCardName(record)) + '.vault';
  const button = fmCardButton(id, 'download');
  if (button) await saveFromButton(button, blob, name);
  else await saveShowingStatus(blob, name);
}

async function fmCopyLink(id) {
  if (!navigator.clipboard) return;
  const link = buildShareLink(id);
  try {
    await navigator.clipboard.writeText(link);
  } catch {
    toast(link, 'info');
    return;
  }
  toast(t('fm.linkCopied'), 'success');
}

async function fmRenameFlow(id) {
  const record = await readFmRecord(id);
  if (!record) return;
  const oldName = fmCardName(record);
  promptModal({
    title: t('fm.renameTitle'),
    label: t('fm.renameLabel'),
    value: oldName,
    onConfirm: async (newName) => {
      try {
        await dbUpdate(id, { displayName: newName });
      } catch {
        return;
      }
      toast(t('fm.renamed'), 'success');
      logActivity(t('activity.renamed', { old: oldName, new: newName }));
      renderFileManager();
    },
  });
}

async function fmDeleteFlow(id) {
  const record = await readFmRecord(id);
  if (!record) return;
  confirmModal({
    title: t('fm.deleteConfirmTitle'),
    text: t('fm.deleteConfirmText'),
    confirmLabel: t('modal.delete'),
    danger: true,
    onConfirm: async () => {
      try {
        await dbDelete(id);
      } catch {
        return;
      }
      toast(t('fm.deleted'), 'success');
      logActivity(t('activity.deleted', { file: fmCardName(record) }));
      renderFileManager();
    },
  });
}

export function fmClearFlow() {
  confirmModal({
    title: t('fm.clearConfirmTitle'),
    text: t('fm.clearConfirmText'),
    confirmLabel: t('modal.delete'),
    danger: true,
    onConfirm: async () => {
      try {
        await dbClear();
      } catch {
        return;
      }
      toast(t('fm.cleared'), 'success');
      renderFileManager();
    },
  });
}

// A value that is present and not null, false, 0 or the empty text.
// A ciphertext the host holds (a large file's) counts as its text would: an empty one is none.
const hasImportValue = (value) =>
  value instanceof VaultCiphertext
    ? value.length > 0
    : value !== undefined && value !== null && value !== false && value !== 0 && value !== '';

// A ciphertext text with other characters than ASCII is no Base64: it could never open.
const mayBeBase64 = (value) => VaultCiphertext.of(value).asciiOnly;

function isImportableVault(parsed) {
  return (
    parsed !== null &&
    typeof parsed === 'object' &&
    parsed.format === VAULT_FORMAT &&
    hasImportValue(parsed.id) &&
    hasImportValue(parsed.ciphertext) &&
    mayBeBase64(parsed.ciphertext)
  );
}

// One file at a time; a bad file is counted and the next one follows. A file too
// large for the store is refused before it is read, and named apart from the files
// that are not vaults.
export async function importVaultFiles(files) {
  let accepted = 0;
  let refused = 0;
  const tooLarge = [];
  for (const file of Array.from(files)) {
    if (file.size > VAULT_ROAD.keepMaxChars + VAULT_HEAD_MAX_BYTES) {
      tooLarge.push(file.name);
      continue;
    }
    let fromFile = null;
    try {
      // A large file the host picked is read by the host, once.
      const parsed =
        !useOneShot(file.size) && (await pickedByHost(file))
          ? await readVaultFileOnHost(file)
          : await readVaultFile(file);
      fromFile = VaultCiphertext.of(parsed?.ciphertext);
      // A large file the host read gives its ciphertext as the host's slice, read only when kept.
      if (parsed && !VaultCiphertext.of(parsed.ciphertext).fitsStore) {
        tooLarge.push(file.name);
        continue;
      }
      if (!isImportableVault(parsed)) {
        refused++;
        continue;
      }
      const { stored } = await keepVault({
        ...parsed,
        displayName: parsed.fileName,
        savedAt: new Date().toISOString(),
      });
      if (!(await stored)) {
        refused++;
        continue;
      }
      logActivity(t('activity.imported', { file: parsed.fileName ?? '' }));
      accepted++;
    } catch {
      refused++;
    } finally {
      fromFile?.release();
    }
  }
  if (accepted > 0) toast(t('fm.importSuccess', { n: accepted }), 'success');
  if (tooLarge.length) toast(t('fm.importTooLarge', { file: tooLarge.join(', ') }), 'error');
  if (refused > 0) toast(t('fm.importError'), 'error');
  renderFileManager();
}

const FM_CARD_ACTIONS = { unlock: fmUnlockFlow, download: fmDownload, delete: fmDeleteFlow };

// One delegated listener for all cards: the grid is redrawn on every keystroke.
export function onFmGridClick(event) {
  const card = event.target.closest('.win-fm-card');
  const control = event.target.closest('[data-role]');
  if (!card || !control || !card.contains(control)) return;
  const id = fmCardIds.get(card);
  const role = control.dataset.role;
  if (role === 'menu') {
    event.stopPropagation();
    const box = control.getBoundingClientRect();
    openFmContextMenu(box.left, box.bottom + FM_MENU_OFFSET_PX, id);
    // A click without a pointer (detail 0) came from Enter or Space on the button.
    if (event.detail === 0) focusContextMenu();
  } else if (FM_CARD_ACTIONS[role]) {
    FM_CARD_ACTIONS[role](id);
  }
}

export function onFmGridDoubleClick(event) {
  const card = event.target.closest('.win-fm-card');
  if (card && event.target.closest('[data-role="name"]')) fmRenameFlow(fmCardIds.get(card));
}

export function onFmGridContextMenu(event) {
  const card = event.target.closest('.win-fm-card');
  if (!card) return;
  event.preventDefault();
  openFmContextMenu(event.clientX, event.clientY, fmCardIds.get(card));
}

export async function onFmImportPicked(event) {
  const input = event.target;
  if (input.files.length === 0) return;
  await importVaultFiles(input.files);
  input.value = '';
}
