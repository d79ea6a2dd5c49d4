// The shell: toasts, dialogs, busy buttons, the context menu, views, window buttons,
// the status bar and the shortcuts. It hears the workflows only through shellHooks.
import { t } from './texts.js';
import { escapeHtml, iconSvg, itemAfterKey, refreshInvalid, writeLiveText } from './helpers.js';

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
// The button whose menu is open, which says so (aria-expanded) until it closes.
let ctxMenuButton = null;

// The toast area is a polite live region: a new toast is heard, an error one at once. A
// `quiet` toast repeats what the user hears already (a shown status line, a message box).
export function toast(message, type = 'info', duration = TOAST_DURATION_MS, { quiet = false } = {}) {
  const root = document.getElementById('toastRoot');
  if (!root) return;
  const iconName = type === 'success' ? 'success' : type === 'error' ? 'error' : 'info';
  const el = document.createElement('div');
  el.className = `win-toast is-${type}`;
  if (quiet) el.setAttribute('aria-hidden', 'true');
  else if (type === 'error') el.setAttribute('role', 'alert');
  el.innerHTML = `${iconSvg(iconName, 16, 'win-toast__icon')}<p class="win-toast__text">${escapeHtml(message)}</p>`;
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

// An empty text is refused with an error line tied to the input.
export function promptModal({ title, label, value = '', confirmLabel, onConfirm }) {
  const html = `<h2 class="win-modal__title">${escapeHtml(title)}</h2>
    <div class="win-field">
      <label class="win-field__label" for="modalPromptInput">${escapeHtml(label)}</label>
      <input class="win-field__input" type="text" id="modalPromptInput" value="${escapeHtml(value)}" autocomplete="off" aria-describedby="modalPromptError">
      <p class="win-field__hint is-error is-hidden" id="modalPromptError"></p>
    </div>
    ${modalActionsHtml(confirmLabel || t('modal.save'))}`;
  openModal(html, (root) => {
    const input = root.querySelector('#modalPromptInput');
    const errorLine = root.querySelector('#modalPromptError');
    const submit = () => {
      const text = input.value.trim();
      if (!text) {
        writeLiveText(errorLine, t('modal.required'), { alert: true });
        errorLine.classList.remove('is-hidden');
        refreshInvalid(input);
        input.focus();
        return;
      }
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
      <input class="win-field__input" type="password" id="modalPasswordInput" placeholder="${escapeHtml(placeholder)}" autocomplete="current-password" aria-describedby="modalPasswordError">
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
      refreshInvalid(input);
      setBtnBusy(confirmBtn, true);
      try {
        if (onConfirm) await onConfirm(password);
        // Closed or replaced meanwhile: the dialog now shown is another's.
        if (overlay.isConnected) closeModal();
      } catch (err) {
        // Heard at once, and read again with the input it is tied to.
        writeLiveText(errorLine, (err && err.message) || t('open.errorWrongPassword'), { alert: true });
        errorLine.classList.remove('is-hidden');
        refreshInvalid(input);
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

// Nothing holds the focus: it went with an element that was disabled, hidden or removed.
function focusIsLost() {
  const active = document.activeElement;
  return !active || active === document.body || !active.isConnected || active.disabled === true;
}

// Busy buttons that held the focus: disabled, they drop it, and take it back when idle again
// unless it has gone on meanwhile.
const busyButtonsWithFocus = new WeakSet();

// A busy button keeps its width, so that nothing beside it moves under the pointer.
export function setBtnBusy(btn, busy) {
  if (!btn) return;
  if (busy) {
    if (document.activeElement === btn) busyButtonsWithFocus.add(btn);
    btn.style.minWidth = `${btn.getBoundingClientRect().width}px`;
    btn.dataset.originalHtml = btn.innerHTML;
    btn.innerHTML = '<span class="win-btn__spinner"></span>';
    btn.disabled = true;
  } else {
    if (btn.dataset.originalHtml !== undefined) btn.innerHTML = btn.dataset.originalHtml;
    btn.style.minWidth = '';
    btn.disabled = false;
    if (busyButtonsWithFocus.delete(btn) && focusIsLost() && btn.isConnected) btn.focus();
  }
}

function ctxMenuDocumentClick(event) {
  if (event !== ctxMenuOpeningEvent) closeContextMenu();
}

// `button`, when given, is the menu button the menu belongs to. The entries are reached by
// the arrow keys, not by Tab.
export function openContextMenu(x, y, items, { button = null } = {}) {
  closeContextMenu();
  const menu = document.createElement('div');
  menu.className = 'win-ctxmenu is-open';
  menu.setAttribute('role', 'menu');
  menu.innerHTML = items
    .map((item) => {
      if (item.sep) return '<div class="win-ctxmenu__sep" role="separator"></div>';
      const danger = item.danger ? ' is-danger' : '';
      return `<button type="button" class="win-ctxmenu__item${danger}" role="menuitem" tabindex="-1" data-action="${escapeHtml(item.id)}">${item.icon || ''}<span>${escapeHtml(item.label)}</span></button>`;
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
  menu.addEventListener('focusout', closeCtxMenuOnFocusLeaving);
  ctxMenuReturnFocus = document.activeElement;
  ctxMenuButton = button;
  ctxMenuButton?.setAttribute('aria-expanded', 'true');
  document.getElementById('ctxMenuRoot').appendChild(menu);
  ctxMenuOpeningEvent = window.event || null;
  document.addEventListener('click', ctxMenuDocumentClick);
  document.addEventListener('keydown', closeCtxMenuOnEscape);
}

// Escape closes the menu, wherever the focus is; the focus goes back from the menu to its opener.
function closeCtxMenuOnEscape(event) {
  if (event.key === 'Escape') closeContextMenu();
}

// The focus leaving the menu (Tab, a click elsewhere, a shortcut) closes it; Tab goes on from
// the control that opened it, as from a menu button.
function closeCtxMenuOnFocusLeaving(event) {
  const menu = event.currentTarget;
  if (menu.isConnected && !menu.contains(event.relatedTarget)) closeContextMenu({ keepFocus: true });
}

// A menu opened from the keyboard takes the focus on its first entry.
export function focusContextMenu() {
  document.querySelector('#ctxMenuRoot .win-ctxmenu__item')?.focus();
}

// Up and Down go round the entries; Enter and Space choose, as on any button. Tab leaves the
// menu from its opener, which takes the focus back before the key moves it on.
function moveCtxMenuFocus(event) {
  if (event.key === 'Tab' || event.code === 'Tab') {
    closeContextMenu();
    return;
  }
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
  event.preventDefault();
  const entries = Array.from(event.currentTarget.querySelectorAll('.win-ctxmenu__item'));
  const at = entries.indexOf(document.activeElement);
  const step = event.key === 'ArrowDown' ? 1 : -1;
  const next = at === -1 ? (step === 1 ? 0 : entries.length - 1) : (at + step + entries.length) % entries.length;
  entries[next]?.focus();
}

// `keepFocus`: the focus has gone elsewhere already and stays there.
function closeContextMenu({ keepFocus = false } = {}) {
  const root = document.getElementById('ctxMenuRoot');
  const focusWasInside = root.contains(document.activeElement);
  root.innerHTML = '';
  document.removeEventListener('click', ctxMenuDocumentClick);
  document.removeEventListener('keydown', closeCtxMenuOnEscape);
  ctxMenuOpeningEvent = null;
  ctxMenuButton?.setAttribute('aria-expanded', 'false');
  ctxMenuButton = null;
  const opener = ctxMenuReturnFocus;
  ctxMenuReturnFocus = null;
  if (!keepFocus && focusWasInside && opener && opener.isConnected) opener.focus();
}

// What the workflows do when the shell shows a view, switches the language or is
// handed dropped vault files; the bindings fill these in at start-up.
export const shellHooks = {
  onViewShown: () => {},
  onLanguageChanged: () => {},
  onVaultFilesDropped: async () => {},
};

// The focus left in a view that is hidden now goes to the shown view's first control (its
// title, where it has none).
export function switchView(viewName) {
  const focusLeftBehind = Array.from(views).some(
    (view) => view.dataset.view !== viewName && view.contains(document.activeElement),
  );
  for (const view of views) view.classList.toggle('is-active', view.dataset.view === viewName);
  for (const item of navItems) {
    if (item.dataset.view === viewName) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
    item.classList.toggle('is-active', item.dataset.view === viewName);
  }
  const shown = Array.from(views).find((view) => view.dataset.view === viewName);
  if (focusLeftBehind && shown) focusFirstControl(shown);
  shellHooks.onViewShown(viewName);
}

function focusFirstControl(view) {
  const first = tabbableIn(view)[0];
  if (first) {
    first.focus();
    return;
  }
  const title = view.querySelector('.win-page-title');
  if (!title) return;
  title.tabIndex = -1;
  title.focus();
}

// Only the selected tab is a stop of Tab; the arrow keys go to the others.
export function selectDetailsTab(panelName) {
  for (const tab of detailsTabs) {
    const selected = tab.dataset.panel === panelName;
    tab.classList.toggle('is-active', selected);
    tab.setAttribute('aria-selected', String(selected));
    tab.tabIndex = selected ? 0 : -1;
  }
  for (const panel of detailsPanels) panel.classList.toggle('is-active', panel.dataset.panel === panelName);
}

// Left, Right, Home and End select a tab and move the focus to it.
export function moveDetailsTab(event) {
  const tab = itemAfterKey(Array.from(detailsTabs), event.target, event.key);
  if (!tab) return;
  event.preventDefault();
  selectDetailsTab(tab.dataset.panel);
  tab.focus();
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
// The text is a polite live region's: `announce: false` changes it unheard (a running count).
export function setStatus(state, text, { announce = true } = {}) {
  const dot = document.getElementById('statusDot');
  dot.className = 'win-statusbar__dot';
  if (state === 'busy') dot.classList.add('is-busy');
  else if (state === 'error') dot.classList.add('is-error');
  const label = document.getElementById('statusText');
  delete label.dataset.i18n;
  writeLiveText(label, text ?? '', { announce });
}

// A language switch writes the text of `key` again, in the state the bar is in.
export function showStatusKey(state, key, options) {
  setStatus(state, t(key), options);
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

// The return to ready is no news: it goes unheard.
function scheduleStatusReset(delay) {
  clearTimeout(statusResetTimer);
  statusResetTimer = setTimeout(() => showStatusKey('', 'status.ready', { announce: false }), delay);
}
