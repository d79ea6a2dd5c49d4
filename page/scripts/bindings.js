// Bindings: the shell's hooks and every control's listener, wired once at start-up.
import {
  closeWindow,
  detailsTabs,
  handleShortcut,
  minimizeWindow,
  moveDetailsTab,
  navItems,
  selectDetailsTab,
  shellHooks,
  switchView,
  toggleMaximizeWindow,
} from './shell.js';
import {
  handleWindowDragEnter,
  handleWindowDragLeave,
  handleWindowDragOver,
  handleWindowDrop,
  renderActivity,
  setupDropzones,
  setupPasswordAids,
  toggleLanguage,
  toggleReveal,
  toggleTheme,
} from './shell-aids.js';
import { onFmSearchInput, onFmSortChange, onGlobalSearchInput, renderFileManager } from './file-manager-view.js';
import { downloadVaultRecapPdf, onPdfLanguageChange, pdfLangOverride } from './pdf-recap.js';
import {
  createVault,
  expiresAtInput,
  lastVaultRecap,
  moveMaxOpenChoice,
  redrawVaultDetails,
  refreshExpiryMin,
  selectMaxOpenChip,
  updateSecurityLevel,
} from './create.js';
import { openOnEnter, openVault } from './open.js';
import {
  fmClearFlow,
  importVaultFiles,
  onFmGridClick,
  onFmGridContextMenu,
  onFmGridDoubleClick,
  onFmImportPicked,
} from './file-manager.js';

// The shell's hooks: what the workflows do when it shows a view, switches the language
// or is handed dropped vault files.
shellHooks.onViewShown = (viewName) => {
  if (viewName === 'filemanager') renderFileManager();
  if (viewName === 'activity') renderActivity();
};
shellHooks.onLanguageChanged = () => {
  updateSecurityLevel(document.getElementById('securityLevel').value);
  redrawVaultDetails();
  renderFileManager();
};
shellHooks.onVaultFilesDropped = (files) => importVaultFiles(files);

// The shell's controls
for (const item of navItems) item.addEventListener('click', () => switchView(item.dataset.view));
for (const tab of detailsTabs) {
  tab.addEventListener('click', () => selectDetailsTab(tab.dataset.panel));
  tab.addEventListener('keydown', moveDetailsTab);
}
document.getElementById('winMinimize').addEventListener('click', minimizeWindow);
document.getElementById('winMaximize').addEventListener('click', toggleMaximizeWindow);
document.getElementById('winClose').addEventListener('click', closeWindow);
document.getElementById('langSwitch').addEventListener('click', toggleLanguage);
document.getElementById('themeToggle').addEventListener('click', toggleTheme);
document.addEventListener('keydown', handleShortcut);
document.addEventListener('click', (event) => {
  const reveal = event.target instanceof Element && event.target.closest('[data-toggle-for]');
  if (reveal) toggleReveal(reveal);
});
setupPasswordAids();
setupDropzones();
document.addEventListener('dragenter', handleWindowDragEnter);
document.addEventListener('dragover', handleWindowDragOver);
document.addEventListener('dragleave', handleWindowDragLeave);
document.addEventListener('drop', handleWindowDrop);

document.getElementById('securityLevel').addEventListener('input', (e) => updateSecurityLevel(e.target.value));
document.querySelectorAll('.max-open-option').forEach((chip) => {
  chip.addEventListener('click', () => selectMaxOpenChip(chip));
});
document.getElementById('maxOpenSelector').addEventListener('keydown', moveMaxOpenChoice);
refreshExpiryMin();
expiresAtInput.addEventListener('focus', refreshExpiryMin);
document.getElementById('createVaultBtn').addEventListener('click', createVault);
document.getElementById('openVaultBtn').addEventListener('click', openVault);
document.getElementById('unlockPassword').addEventListener('keydown', openOnEnter);

const fmGridElement = document.getElementById('fmGrid');
fmGridElement.addEventListener('click', onFmGridClick);
fmGridElement.addEventListener('dblclick', onFmGridDoubleClick);
fmGridElement.addEventListener('contextmenu', onFmGridContextMenu);
document.getElementById('fmSearch').addEventListener('input', onFmSearchInput);
document.getElementById('globalSearch').addEventListener('input', onGlobalSearchInput);
document.getElementById('fmSort').addEventListener('change', onFmSortChange);
document.getElementById('fmClearBtn').addEventListener('click', fmClearFlow);
document
  .getElementById('fmImportBtn')
  .addEventListener('click', () => document.getElementById('fmImportInput').click());
document.getElementById('fmImportInput').addEventListener('change', onFmImportPicked);
document.getElementById('pdfLanguage').value = pdfLangOverride;
document.getElementById('pdfLanguage').addEventListener('change', onPdfLanguageChange);
for (const id of ['downloadRecapPdfBtn', 'downloadRecapPdfBtn2']) {
  document.getElementById(id).addEventListener('click', () => downloadVaultRecapPdf(lastVaultRecap));
}
