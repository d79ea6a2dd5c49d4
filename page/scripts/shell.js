// The shell: toasts, dialogs, busy buttons, the context menu, views, window buttons,
// the status bar and the shortcuts. It hears the workflows only through shellHooks.
import { t } from './texts.js';
import { escapeHtml, iconSvg } from './helpers.js';

const TOAST_DURATION_MS = 3200;
const TOAST_LEAVE_MS = 200;

// The context menu keeps clear of the right and bottom edges by these allowances.
const CTX_MENU_EDGE_X = 210;
const CTX_MENU_ENTRY_HEIGHT = 34;
const CTX_MENU_EDGE_Y = 20;
export const navItems = document.querySelectorAll('.win-nav__item[data-view]');
const views = document.querySelectorAll('.win-view');
export const detailsTabs = document.querySelectorAll('.win-details__tab');
const detailsPanels = document.querySelectorAll('.win-details__panel');

// What had the focus before the dialog opened; a dialog replacing another keeps the first one's.
let modalReturnFocus = null;

// The event that opened the menu must not close it again on its way up.
let ctxMenuOpeningEvent = null;
// What had the focus when the menu opened; it gets it back when the menu closes holding it.
let ctxMenuReturnFocus = null;

export function toast(message, type = 'info', duration = TOAST_DURATION_MS) {
  const root = document.getElementById('toastRoot');
  if (!root) return;
  const iconName = type === 'success' ? 'success' : type === 'error' ? 'error' : 'info';
  const el = document.createElement('div');
  el.className = `win-toast is-${type}`;
  el.innerHTML = `${iconSvg(iconName, 16, 'win-toast__icon')}<span>${escapeHtml(message)}</span>`;
  root.appendChild(el);
  setTimeout(() => {
    el.style.opacity = '0';
    el.style.transform = 'translateY(6px)';
    setTimeout(() => el.remove(), TOAST_LEAVE_MS);
  }, duration);
}

function modalEscHandler(event) {
  if (event.key === 'Escape') closeModal();
}

// The controls of an element that Tab can reach, in their order.
function tabbableIn(container) {
  return Array.from(container.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')).filter(
    (el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0,
  );
}

// Tab and Shift+Tab go round the dialog's controls and never leave it while it is open.
function modalTabHandler(event) {
  // WebKitGTK gives Shift+Tab (the keysym ISO_Left_Tab) the key "Unidentified"; its code stays "Tab".
  if (event.key !== 'Tab' && event.code !== 'Tab') return;
  const box = document.querySelector('#modalRoot .win-modal');
  if (!box) return;
  const controls = tabbableIn(box);
  const active = document.activeElement;
  const first = controls[0];
  const last = controls[controls.length - 1];
  if (!first) {
    event.preventDefault();
  } else if (!box.contains(active)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  } else if (event.shiftKey && active === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && active === last) {
    event.preventDefault();
    first.focus();
  }
}

function openModal(innerHtml, onMount) {
  const root = document.getElementById('modalRoot');
  if (!root.contains(document.activeElement)) modalReturnFocus = document.activeElement;
  root.innerHTML = `<div class="win-modal-overlay" id="modalOverlay"><div class="win-modal" role="dialog" aria-modal="true">${innerHtml}</div></div>`;
  const overlay = root.firstElementChild;
  overlay.addEventListener('mousedown', (event) => {
    if (event.target === overlay) closeModal();
  });
  document.addEventListener('keydown', modalEscHandler);
  document.addEventListener('keydown', modalTabHandler);
  if (onMount) onMount(root);
  const box = overlay.firstElementChild;
  if (!box.contains(document.activeElement)) tabbableIn(box)[0]?.focus();
}

// Focus goes back to the dialog's opener only from inside the dialog: a shortcut may have moved it on.
function closeModal() {
  const root = document.getElementById('modalRoot');
  const active = document.activeElement;
  const focusWasInside = !active || active === document.body || root.contains(active);
  root.innerHTML = '';
  document.removeEventListener('keydown', modalEscHandler);
  document.removeEventListener('keydown', modalTabHandler);
  const opener = modalReturnFocus;
  modalReturnFocus = null;
  if (focusWasInside && opener && opener !== document.body && opener.isConnected) opener.focus();
}

// The button row shared by the three dialog kinds.
function modalActionsHtml(confirmLabel, danger = false) {
  const confirmKind = danger ? 'win-btn--danger' : 'win-btn--accent';
  return `<div class="win-modal__actions">
    <button type="button" class="win-btn win-btn--standard" id="modalCancelBtn">${t('modal.cancel')}</button>
    <button type="button" class="win-btn ${confirmKind}" id="modalConfirmBtn">${escapeHtml(confirmLabel)}</button>
  </div>`;
}

export function confirmModal({ title, text, confirmLabel, danger = false, onConfirm }) {
  const html = `<h2 class="win-modal__title">${escapeHtml(title)}</h2>
    <p class="win-modal__text">${escapeHtml(text)}</p>
    ${modalActionsHtml(confirmLabel || t('modal.confirm'), danger)}`;
  openModal(html, (root) => {
    const cancelBtn = root.querySelector('#modalCancelBtn');
    const confirmBtn = root.querySelector('#modalConfirmBtn');
    cancelBtn.addEventListener('click', closeModal);
    confirmBtn.addEventListener('click', () => {
      closeModal();
      if (onConfirm) onConfirm();
    });
    // A dangerous action is never one key press away.
    (danger ? cancelBtn : confirmBtn).focus();
  });
}

export function promptModal({ title, label, value = '', confirmLabel, onConfirm }) {
  const html = `<h2 class="win-modal__title">${escapeHtml(title)}</h2>
    <div class="win-field">
      <label class="win-field__label" for="modalPromptInput">${escapeHtml(label)}</label>
      <input class="win-field__input" type="text" id="modalPromptInput" value="${escapeHtml(value)}" autocomplete="off">
    </div>
    ${modalActionsHtml(confirmLabel || t('modal.save'))}`;
  openModal(html, (root) => {
    const input = root.querySelector('#modalPromptInput');
    const submit = () => {
      const text = input.value.trim();
      if (!text) return;
      closeModal();
      if (onConfirm) onConfirm(text);
    };
    input.focus();
    input.select();
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        submit();
      }
    });
    root.querySelector('#modalCancelBtn').addEventListener('click', closeModal);
    root.querySelector('#modalConfirmBtn').addEventListener('click', submit);
  });
}

export function passwordModal({ title, text, placeholder, confirmLabel, onConfirm }) {
  const html = `<h2 class="win-modal__title">${iconSvg('padlock', 16)}<span>${escapeHtml(title)}</span></h2>
    <p class="win-modal__text">${escapeHtml(text)}</p>
    <div class="win-field__row">
      <input class="win-field__input" type="password" id="modalPasswordInput" placeholder="${escapeHtml(placeholder)}" autocomplete="current-password">
      <button type="button" class="win-field__reveal" id="modalPasswordReveal" aria-label="${t('create.reveal')}">${iconSvg('eye', 16)}</button>
    </div>
    <p class="win-field__hint is-error is-hidden" id="modalPasswordError"></p>
    ${modalActionsHtml(confirmLabel || t('modal.unlock'))}`;
  openModal(html, (root) => {
    const overlay = root.firstElementChild;
    const input = root.querySelector('#modalPasswordInput');
    const errorLine = root.querySelector('#modalPasswordError');
    const confirmBtn = root.querySelector('#modalConfirmBtn');
    let working = false;
    const submit = async () => {
      if (working) return;
      const password = input.value;
      if (!password) return;
      working = true;
      errorLine.classList.add('is-hidden');
      setBtnBusy(confirmBtn, true);
      try {
        if (onConfirm) await onConfirm(password);
        // Closed or replaced meanwhile: the dialog now shown is another's.
        if (overlay.isConnected) closeModal();
      } catch (err) {
        errorLine.textContent = (err && err.message) || t('open.errorWrongPassword');
        errorLine.classList.remove('is-hidden');
        setBtnBusy(confirmBtn, false);
      } finally {
        working = false;
      }
    };
    input.focus();
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        submit();
      }
    });
    root.querySelector('#modalPasswordReveal').addEventListener('click', () => {
      input.type = input.type === 'password' ? 'text' : 'password';
    });
    root.querySelector('#modalCancelBtn').addEventListener('click', closeModal);
    confirmBtn.addEventListener('click', submit);
  });
}

// A busy button keeps its width, so that nothing beside it moves under the pointer.
export function setBtnBusy(btn, busy) {
  if (!btn) return;
  if (busy) {
    btn.style.minWidth = `${btn.getBoundingClientRect().width}px`;
    btn.dataset.originalHtml = btn.innerHTML;
    btn.innerHTML = '<span class="win-btn__spinner"></span>';
    btn.disabled = true;
  } else {
    if (btn.dataset.originalHtml !== undefined) btn.innerHTML = btn.dataset.originalHtml;
    btn.style.minWidth = '';
    btn.disabled = false;
  }
}

function ctxMenuDocumentClick(event) {
  if (event !== ctxMenuOpeningEvent) closeContextMenu();
}

export function openContextMenu(x, y, items) {
  closeContextMenu();
  const menu = document.createElement('div');
  menu.className = 'win-ctxmenu is-open';
  menu.innerHTML = items
    .map((item) => {
      if (item.sep) return '<div class="win-ctxmenu__sep"></div>';
      const danger = item.danger ? ' is-danger' : '';
      return `<button type="button" class="win-ctxmenu__item${danger}" data-action="${escapeHtml(item.id)}">${item.icon || ''}<span>${escapeHtml(item.label)}</span></button>`;
    })
    .join('');
  menu.style.left = `${Math.min(x, window.innerWidth - CTX_MENU_EDGE_X)}px`;
  menu.style.top = `${Math.min(y, window.innerHeight - (CTX_MENU_ENTRY_HEIGHT * items.length + CTX_MENU_EDGE_Y))}px`;
  menu.addEventListener('click', (event) => {
    const itemEl = event.target.closest('.win-ctxmenu__item');
    if (!itemEl) return;
    const entry = items.find((item) => !item.sep && String(item.id) === itemEl.dataset.action);
    closeContextMenu();
    if (entry && entry.onClick) entry.onClick();
  });
  menu.addEventListener('keydown', moveCtxMenuFocus);
  ctxMenuReturnFocus = document.activeElement;
  document.getElementById('ctxMenuRoot').appendChild(menu);
  ctxMenuOpeningEvent = window.event || null;
  document.addEventListener('click', ctxMenuDocumentClick);
}

// A menu opened from the keyboard takes the focus on its first entry.
export function focusContextMenu() {
  document.querySelector('#ctxMenuRoot .win-ctxmenu__item')?.focus();
}

// Up and Down go round the entries; Enter and Space choose, as on any button.
function moveCtxMenuFocus(event) {
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
  event.preventDefault();
  const entries = Array.from(event.currentTarget.querySelectorAll('.win-ctxmenu__item'));
  const at = entries.indexOf(document.activeElement);
  const step = event.key === 'ArrowDown' ? 1 : -1;
  const next = at === -1 ? (step === 1 ? 0 : entries.length - 1) : (at + step + entries.length) % entries.length;
  entries[next]?.focus();
}

function closeContextMenu() {
  const root = document.getElementById('ctxMenuRoot');
  const focusWasInside = root.contains(document.activeElement);
  root.innerHTML = '';
  document.removeEventListener('click', ctxMenuDocumentClick);
  ctxMenuOpeningEvent = null;
  const opener = ctxMenuReturnFocus;
  ctxMenuReturnFocus = null;
  if (focusWasInside && opener && opener.isConnected) opener.focus();
}

// What the workflows do when the shell shows a view, switches the language or is
// handed dropped vault files; the bindings fill these in at start-up.
export const shellHooks = {
  onViewShown: () => {},
  onLanguageChanged: () => {},
  onVaultFilesDropped: async () => {},
};

export function switchView(viewName) {
  for (const view of views) view.classList.toggle('is-active', view.dataset.view === viewName);
  for (const item of navItems) item.classList.toggle('is-active', item.dataset.view === viewName);
  shellHooks.onViewShown(viewName);
}

export function selectDetailsTab(panelName) {
  for (const tab of detailsTabs) tab.classList.toggle('is-active', tab.dataset.panel === panelName);
  for (const panel of detailsPanels) panel.classList.toggle('is-active', panel.dataset.panel === panelName);
}

// The page's own window buttons; a native host may lend them real powers through vaultHost.
function hostWindowAction(name) {
  const host = window.vaultHost;
  return host && typeof host[name] === 'function' ? host[name].bind(host) : null;
}

export function minimizeWindow() {
  const minimize = hostWindowAction('minimize');
  if (minimize) minimize();
  else toast(t('window.minimizeUnsupported'), 'info');
}

export function toggleMaximizeWindow() {
  const toggleMaximize = hostWindowAction('toggleMaximize');
  if (toggleMaximize) {
    toggleMaximize();
    return;
  }
  try {
    const request = document.fullscreenElement
      ? document.exitFullscreen && document.exitFullscreen()
      : document.documentElement.requestFullscreen && document.documentElement.requestFullscreen();
    if (request && request.catch) request.catch(() => {});
  } catch {
    // A refused full-screen request is passed over.
  }
}

export function closeWindow() {
  confirmModal({
    title: t('window.closeConfirmTitle'),
    text: t('window.closeConfirmText'),
    confirmLabel: t('modal.confirm'),
    danger: true,
    onConfirm: () => {
      const close = hostWindowAction('close');
      if (close) close();
      else if (window.opener) window.close();
      else toast(t('window.closeUnsupported'), 'info');
    },
  });
}

// The text is shown as given and kept through a language switch; showStatusKey keeps a key instead.
export function setStatus(state, text) {
  const dot = document.getElementById('statusDot');
  dot.className = 'win-statusbar__dot';
  if (state === 'busy') dot.classList.add('is-busy');
  else if (state === 'error') dot.classList.add('is-error');
  const label = document.getElementById('statusText');
  delete label.dataset.i18n;
  label.textContent = text ?? '';
}

// A language switch writes the text of `key` again, in the state the bar is in.
export function showStatusKey(state, key) {
  setStatus(state, t(key));
  document.getElementById('statusText').dataset.i18n = key;
}

// Shortcuts go by the character the key produces, so layout, Shift and Caps Lock don't matter.
export function handleShortcut(event) {
  if (!event.ctrlKey || typeof event.key !== 'string') return;
  const key = event.key.toLowerCase();
  if (key === 'n') {
    event.preventDefault();
    switchView('create');
  } else if (key === 'o') {
    event.preventDefault();
    switchView('open');
  } else if (key === 'f') {
    event.preventDefault();
    const search = document.getElementById('globalSearch');
    if (search) search.focus();
  }
}

const STATUS_DONE_RESET_MS = 2500;
const STATUS_ERROR_RESET_MS = 3000;

// The one pending return of the status bar to its ready text; a new workflow drops it.
let statusResetTimer = null;

export function markStatusBusy() {
  clearTimeout(statusResetTimer);
  showStatusKey('busy', 'status.busy');
}

export function markStatusDone() {
  showStatusKey('', 'status.done');
  scheduleStatusReset(STATUS_DONE_RESET_MS);
}

export function markStatusError() {
  showStatusKey('error', 'status.error');
  scheduleStatusReset(STATUS_ERROR_RESET_MS);
}

function scheduleStatusReset(delay) {
  clearTimeout(statusResetTimer);
  statusResetTimer = setTimeout(() => showStatusKey('', 'status.ready'), delay);
}
