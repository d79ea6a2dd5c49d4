// Shell aids: password visibility and strength, drop zones and window drops, the
// activity log, the language and the theme.
import { ACTIVITY_STORAGE_KEY, LANG_STORAGE_KEY, THEME_STORAGE_KEY, readStored, writeStored } from './preferences.js';
import { currentLang, setCurrentLang, t } from './texts.js';
import { ICON_PATHS, escapeHtml, formatBytes, formatDate, refreshInvalid, writeLiveText } from './helpers.js';
import { shellHooks, switchView } from './shell.js';

const ACTIVITY_LIMIT = 30;
let currentTheme = readStored(THEME_STORAGE_KEY) || 'light';
let dragDepth = 0;

export function toggleReveal(button) {
  const input = document.getElementById(button.dataset.toggleFor);
  if (!(input instanceof HTMLInputElement)) return;
  input.type = input.type === 'password' ? 'text' : 'password';
}

function scorePassword(pw) {
  if (!pw) return 0;
  let score = 0;
  if (pw.length >= 8) score++;
  if (pw.length >= 12) score++;
  if (/[A-Z]/.test(pw) && /[a-z]/.test(pw)) score++;
  if (/[0-9]/.test(pw) && /[^A-Za-z0-9]/.test(pw)) score++;
  return Math.min(score, 4);
}

function renderPasswordStrength() {
  const input = document.getElementById('password');
  const meter = document.getElementById('passwordStrength');
  if (!input || !meter) return;
  const score = scorePassword(input.value);
  const litClass = score <= 1 ? 'is-on-weak' : score === 2 ? 'is-on-mid' : 'is-on-strong';
  meter.querySelectorAll('.win-strength__bar').forEach((bar, index) => {
    bar.classList.remove('is-on-weak', 'is-on-mid', 'is-on-strong');
    if (index < score) bar.classList.add(litClass);
  });
}

function renderPasswordMatch() {
  const password = document.getElementById('password');
  const confirmation = document.getElementById('confirmPassword');
  const hint = document.getElementById('passwordMatchHint');
  if (!password || !confirmation || !hint) return;
  const english = currentLang === 'en';
  if (!confirmation.value) {
    hint.textContent = '';
    hint.classList.remove('is-error');
  } else if (confirmation.value === password.value) {
    hint.textContent = english ? 'Passwords match.' : 'Le password coincidono.';
    hint.classList.remove('is-error');
  } else {
    hint.textContent = english ? 'Passwords do not match.' : 'Le password non coincidono.';
    hint.classList.add('is-error');
  }
  // The hint describes the confirmation, which is invalid while they differ.
  refreshInvalid(confirmation);
}

// Makes `file` the input's only file, as if picked, and tells the input's listeners.
function chooseInputFile(input, file) {
  const transfer = new DataTransfer();
  transfer.items.add(file);
  input.files = transfer.files;
  input.dispatchEvent(new Event('change', { bubbles: true }));
}

function setupDropzone(dz, input, onFile) {
  if (!dz || !input) return;
  // Enters and leaves of the zone's own children reach it too; like the window's
  // overlay, the mark goes only when the count of them is back at 0.
  let depth = 0;
  const markOver = (event) => {
    event.preventDefault();
    dz.classList.add('is-dragover');
  };
  dz.addEventListener('dragenter', (event) => {
    depth++;
    markOver(event);
  });
  dz.addEventListener('dragover', markOver);
  dz.addEventListener('dragleave', (event) => {
    event.preventDefault();
    depth = Math.max(0, depth - 1);
    if (depth === 0) dz.classList.remove('is-dragover');
  });
  dz.addEventListener('drop', (event) => {
    event.preventDefault();
    depth = 0;
    dz.classList.remove('is-dragover');
    const files = event.dataTransfer && event.dataTransfer.files;
    if (files && files.length) chooseInputFile(input, files[0]);
  });
  // The zone may be a label around its input: its own activation would open a second picker.
  dz.addEventListener('click', (event) => {
    if (event.target === input) return;
    event.preventDefault();
    input.click();
  });
  // Reached by Tab: Enter and Space open the picker, as a click does.
  dz.addEventListener('keydown', (event) => {
    if (event.target !== dz || (event.key !== 'Enter' && event.key !== ' ')) return;
    event.preventDefault();
    if (!event.repeat) input.click();
  });
  if (onFile) {
    input.addEventListener('change', () => {
      if (input.files && input.files[0]) onFile(input.files[0]);
    });
  }
}

// The create and open views' fields and zones, looked up when bound.
export function setupPasswordAids() {
  document.getElementById('password')?.addEventListener('input', () => {
    renderPasswordStrength();
    renderPasswordMatch();
  });
  document.getElementById('confirmPassword')?.addEventListener('input', renderPasswordMatch);
}

export function setupDropzones() {
  setupDropzone(document.getElementById('dropzone'), document.getElementById('fileInput'), (file) =>
    showChosenFile('createFileName', file),
  );
  setupDropzone(document.getElementById('dropzoneOpen'), document.getElementById('vaultInput'), (file) =>
    showChosenFile('openFileName', file),
  );
}

function showChosenFile(lineId, file) {
  const line = document.getElementById(lineId);
  if (!line) return;
  line.textContent = `${file.name} · ${formatBytes(file.size)}`;
  line.classList.remove('is-hidden');
}

function setDragOverlay(shown) {
  const overlay = document.getElementById('dragOverlay');
  if (overlay) overlay.classList.toggle('is-active', shown);
}

export function handleWindowDragEnter(event) {
  event.preventDefault();
  dragDepth++;
  setDragOverlay(true);
}

export function handleWindowDragOver(event) {
  event.preventDefault();
}

export function handleWindowDragLeave() {
  dragDepth = Math.max(0, dragDepth - 1);
  if (dragDepth === 0) setDragOverlay(false);
}

export async function handleWindowDrop(event) {
  event.preventDefault();
  dragDepth = 0;
  setDragOverlay(false);
  if (event.target instanceof Element && event.target.closest('.win-dropzone')) return;
  const files = Array.from((event.dataTransfer && event.dataTransfer.files) || []);
  if (!files.length) return;
  const vaultFiles = files.filter((file) => file.name.toLowerCase().endsWith('.vault'));
  if (vaultFiles.length) {
    await shellHooks.onVaultFilesDropped(vaultFiles);
    return;
  }
  switchView('create');
  const input = document.getElementById('fileInput');
  if (input) chooseInputFile(input, files[0]);
}

// A stored log that is not a JSON list of texts reads as empty (or keeps its texts only);
// the next logged action replaces it.
function readActivityLog() {
  try {
    const parsed = JSON.parse(readStored(ACTIVITY_STORAGE_KEY) || '[]');
    if (!Array.isArray(parsed)) return [];
    return parsed.filter((line) => typeof line === 'string').slice(0, ACTIVITY_LIMIT);
  } catch {
    return [];
  }
}

export function logActivity(message) {
  const line = `${formatDate(new Date())} - ${message}`;
  const log = [line, ...readActivityLog()].slice(0, ACTIVITY_LIMIT);
  writeStored(ACTIVITY_STORAGE_KEY, JSON.stringify(log));
  renderActivity();
}

export function renderActivity() {
  const list = document.getElementById('activityLogDesktop');
  if (!list) return;
  const log = readActivityLog();
  list.innerHTML = log.length
    ? log
        .map(
          (line) =>
            `<li class="win-activity-item"><span class="win-activity-item__dot"></span><span>${escapeHtml(line)}</span></li>`,
        )
        .join('')
    : `<li class="win-activity-empty">${escapeHtml(t('activity.empty'))}</li>`;
}

export function applyLanguage() {
  document.documentElement.setAttribute('lang', currentLang);
  // In place, so that a live region's line is rewritten unheard.
  document.querySelectorAll('[data-i18n]').forEach((el) => {
    writeLiveText(el, t(el.dataset.i18n), { announce: false });
  });
  document.querySelectorAll('[data-i18n-placeholder]').forEach((el) => {
    el.placeholder = t(el.dataset.i18nPlaceholder);
  });
  document.querySelectorAll('[data-i18n-aria-label]').forEach((el) => {
    el.setAttribute('aria-label', t(el.dataset.i18nAriaLabel));
  });
  const english = currentLang === 'en';
  const flag = document.getElementById('langFlag');
  const label = document.getElementById('langLabel');
  if (flag) flag.textContent = english ? '🇬🇧' : '🇮🇹';
  if (label) label.textContent = english ? 'EN' : 'IT';
  renderActivity();
  shellHooks.onLanguageChanged();
}

export function toggleLanguage() {
  setCurrentLang(currentLang === 'it' ? 'en' : 'it');
  writeStored(LANG_STORAGE_KEY, currentLang);
  applyLanguage();
}

export function applyTheme() {
  document.documentElement.setAttribute('data-theme', currentTheme);
  const icon = document.getElementById('themeIcon');
  if (icon) icon.innerHTML = currentTheme === 'dark' ? ICON_PATHS.moon : ICON_PATHS.sun;
}

export function toggleTheme() {
  currentTheme = currentTheme === 'light' ? 'dark' : 'light';
  writeStored(THEME_STORAGE_KEY, currentTheme);
  applyTheme();
}
