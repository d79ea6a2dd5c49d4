import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';
import { openPage } from './harness.mjs';
import { eventually } from './page-spies.mjs';
import { setViewport } from './shell-helpers.mjs';

let page;
before(async () => {
  page = await openPage();
});
after(() => page?.close());
beforeEach(() =>
  page.run(() => {
    closeModal();
    closeContextMenu();
    document.getElementById('toastRoot').innerHTML = '';
    window.calls = [];
  }),
);

test('toasts pick their icon by kind, an unknown kind getting the information icon and no colour', async () => {
  const got = await page.run(() => {
    const kinds = ['success', 'error', 'info', 'warning'];
    for (const kind of kinds) toast('<b>x</b> & "y"', kind);
    toast('default kind');
    return [...document.querySelectorAll('#toastRoot .win-toast')].map((el) => {
      const style = getComputedStyle(el);
      return {
        cls: el.className,
        icon: el.querySelector('.win-toast__icon').innerHTML,
        text: el.textContent,
        bold: !!el.querySelector('b'),
        border: style.borderTopColor,
        iconColor: getComputedStyle(el.querySelector('.win-toast__icon')).color,
        bodyColor: style.color,
      };
    });
  });
  const icons = await page.run(() => {
    const drawn = (name) => {
      const box = document.createElement('div');
      box.innerHTML = iconSvg(name);
      return box.firstElementChild.innerHTML;
    };
    return { success: drawn('success'), error: drawn('error'), info: drawn('info') };
  });
  assert.deepEqual(
    got.map((g) => g.icon),
    [icons.success, icons.error, icons.info, icons.info, icons.info],
  );
  assert.deepEqual(
    got.map((g) => g.cls),
    ['win-toast is-success', 'win-toast is-error', 'win-toast is-info', 'win-toast is-warning', 'win-toast is-info'],
  );
  assert.ok(
    got.slice(0, 4).every((g) => g.text === '<b>x</b> & "y"' && !g.bold),
    'markup shows as text',
  );
  const [success, error, info, unknown] = got;
  assert.equal(unknown.border, info.border, 'neutral border');
  assert.notEqual(success.border, info.border);
  assert.notEqual(error.border, info.border);
  assert.equal(unknown.iconColor, unknown.bodyColor, 'no colour of its own');
  assert.notEqual(info.iconColor, info.bodyColor);
});

test('a toast leaves after its duration', async () => {
  const during = await page.run(() => {
    toast('short', 'info', 50);
    return document.querySelectorAll('#toastRoot .win-toast').length;
  });
  assert.equal(during, 1);
  // Gone once its duration and its leaving have run, however late the timers fire.
  await eventually(page, () => document.querySelectorAll('#toastRoot .win-toast').length === 0);
});

test('caller texts in dialogs and menus show as text', async () => {
  const got = await page.run(() => {
    const evil = '<img src=x onerror="window.calls.push(1)">"\'';
    confirmModal({ title: evil, text: evil, confirmLabel: evil });
    const confirm = document.getElementById('modalOverlay').textContent.includes(evil);
    promptModal({ title: evil, label: evil, value: evil });
    const value = document.getElementById('modalPromptInput').value;
    passwordModal({ title: evil, text: evil, placeholder: evil });
    const placeholder = document.getElementById('modalPasswordInput').placeholder;
    openContextMenu(10, 10, [{ id: evil, label: evil }]);
    const menuItem = document.querySelector('.win-ctxmenu__item');
    return {
      confirm,
      value,
      placeholder,
      menu: [menuItem.textContent, menuItem.dataset.action],
      images: document.querySelectorAll('#modalRoot img, #ctxMenuRoot img').length,
    };
  });
  const evil = '<img src=x onerror="window.calls.push(1)">"\'';
  assert.deepEqual(got, { confirm: true, value: evil, placeholder: evil, menu: [evil, evil], images: 0 });
});

test('a confirmation opened over the text dialog replaces it, whose action never runs', async () => {
  const got = await page.run(() => {
    promptModal({ title: 'Rename', label: 'Name', value: 'old', onConfirm: (v) => window.calls.push('prompt:' + v) });
    const input = document.getElementById('modalPromptInput');
    const selected = [input.selectionStart, input.selectionEnd, document.activeElement === input];
    confirmModal({ title: 'Sure?', text: 'Really', onConfirm: () => window.calls.push('confirm') });
    const overlays = document.querySelectorAll('#modalRoot .win-modal-overlay').length;
    const label = document.getElementById('modalConfirmBtn').textContent;
    document.getElementById('modalConfirmBtn').click();
    return { selected, overlays, label, calls: window.calls, open: !!document.getElementById('modalOverlay') };
  });
  assert.deepEqual(got, { selected: [0, 3, true], overlays: 1, label: 'Confirma', calls: ['confirm'], open: false });
});

test('the text dialog stays open on blanks and hands on the trimmed text', async () => {
  const input = async (text) => {
    await page.run(() => promptModal({ title: 'T', label: 'L', onConfirm: (v) => window.calls.push(v) }));
    const field = page.driver.findElement({ id: 'modalPromptInput' });
    await field.sendKeys(text, Key.ENTER);
  };
  await input('   ');
  await page.driver.findElement({ id: 'modalConfirmBtn' }).click();
  assert.deepEqual(await page.run(() => ({ calls: window.calls, open: !!document.getElementById('modalOverlay') })), {
    calls: [],
    open: true,
  });
  await input('  new name ');
  assert.deepEqual(await page.run(() => ({ calls: window.calls, open: !!document.getElementById('modalOverlay') })), {
    calls: ['new name'],
    open: false,
  });
});

test('Escape, Cancel and a press on the overlay close a dialog; the Escape listener is one', async () => {
  const { driver } = page;
  const open = () => page.run(() => !!document.getElementById('modalOverlay'));
  await page.run(() => confirmModal({ title: 'a', text: 'b' }));
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  assert.equal(await open(), false);
  await page.run(() => confirmModal({ title: 'a', text: 'b' }));
  await driver.findElement({ id: 'modalCancelBtn' }).click();
  assert.equal(await open(), false);
  await page.run(() => confirmModal({ title: 'a', text: 'b' }));
  await driver.actions().move({ x: 5, y: 5 }).press().release().perform();
  assert.equal(await open(), false);
  const got = await page.run(() => {
    confirmModal({ title: 'a', text: 'b' });
    document.querySelector('.win-modal').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    const stillOpen = !!document.getElementById('modalOverlay');
    confirmModal({ title: 'c', text: 'd' });
    return stillOpen;
  });
  assert.equal(got, true, 'a press inside the box keeps it');
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  assert.equal(await open(), false);
});

test('the password dialog submits once while busy and keeps a failure inside', async () => {
  await page.run(() => {
    window.pending = [];
    passwordModal({
      title: 'Unlock',
      text: 'Vault: x',
      placeholder: 'pw',
      onConfirm: (pw) =>
        new Promise((resolve, reject) => {
          window.calls.push(pw);
          window.pending.push({ resolve, reject });
        }),
    });
  });
  const field = page.driver.findElement({ id: 'modalPasswordInput' });
  await field.sendKeys(' secret ', Key.ENTER, Key.ENTER);
  const busy = await page.run(() => ({
    calls: window.calls,
    spinner: !!document.querySelector('#modalConfirmBtn .win-btn__spinner'),
    disabled: document.getElementById('modalConfirmBtn').disabled,
  }));
  assert.deepEqual(busy, { calls: [' secret '], spinner: true, disabled: true });

  const failed = await page.run(async () => {
    window.pending.shift().reject(new Error('<i>Questo vault è scaduto.</i>'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    const error = document.getElementById('modalPasswordError');
    return {
      open: !!document.getElementById('modalOverlay'),
      error: error.textContent,
      shown: !error.classList.contains('is-hidden'),
      button: document.getElementById('modalConfirmBtn').textContent,
      password: document.getElementById('modalPasswordInput').value,
      toasts: document.querySelectorAll('#toastRoot .win-toast').length,
    };
  });
  assert.deepEqual(failed, {
    open: true,
    error: '<i>Questo vault è scaduto.</i>',
    shown: true,
    button: 'Sblocca',
    password: ' secret ',
    toasts: 0,
  });

  await field.sendKeys(Key.ENTER);
  const retried = await page.run(async () => {
    const hiddenWhileWorking = document.getElementById('modalPasswordError').classList.contains('is-hidden');
    window.pending.shift().resolve();
    await new Promise((resolve) => setTimeout(resolve, 0));
    return { calls: window.calls, hiddenWhileWorking, open: !!document.getElementById('modalOverlay') };
  });
  assert.deepEqual(retried, { calls: [' secret ', ' secret '], hiddenWhileWorking: true, open: false });
});

test('a failure without a message shows the wrong-password text in the interface language', async () => {
  const failWith = () =>
    page.run(async () => {
      passwordModal({ title: 'T', text: '', onConfirm: () => Promise.reject(new Error('')) });
      document.getElementById('modalPasswordInput').value = 'x';
      document.getElementById('modalConfirmBtn').click();
      await new Promise((resolve) => setTimeout(resolve, 0));
      return document.getElementById('modalPasswordError').textContent;
    });
  const italian = await failWith();
  await page.run(() => (currentLang = 'en'));
  const english = await failWith();
  await page.run(() => (currentLang = 'it'));
  assert.deepEqual(
    { italian, english },
    { italian: 'Password errata o file corrotto.', english: 'Wrong password or corrupted file.' },
  );
});

test('a password dialog whose work ends after another dialog opened leaves that dialog alone', async () => {
  const got = await page.run(async () => {
    let finish;
    passwordModal({ title: 'T', text: '', onConfirm: () => new Promise((resolve) => (finish = resolve)) });
    document.getElementById('modalPasswordInput').value = 'x';
    document.getElementById('modalConfirmBtn').click();
    confirmModal({ title: 'Other', text: '' });
    finish();
    await new Promise((resolve) => setTimeout(resolve, 0));
    return document.querySelector('#modalRoot .win-modal__title')?.textContent;
  });
  assert.equal(got, 'Other');
});

test('setBtnBusy shows a spinner and puts the content back', async () => {
  const got = await page.run(() => {
    const btn = document.createElement('button');
    btn.innerHTML = '<span>Go</span>';
    setBtnBusy(btn, true);
    const busy = { html: btn.innerHTML, disabled: btn.disabled, saved: btn.getAttribute('data-original-html') };
    setBtnBusy(btn, false);
    setBtnBusy(null, true);
    return { busy, idle: { html: btn.innerHTML, disabled: btn.disabled, saved: btn.dataset.originalHtml } };
  });
  assert.deepEqual(got, {
    busy: { html: '<span class="win-btn__spinner"></span>', disabled: true, saved: '<span>Go</span>' },
    idle: { html: '<span>Go</span>', disabled: false, saved: '<span>Go</span>' },
  });
});

test('a six-entry context menu at the bottom right of 800x600 lands at 590, 376', async () => {
  await setViewport(page, 800, 600);
  try {
    const got = await page.run(() => {
      const item = (id) => ({
        id,
        label: id,
        icon: ICON_PATHS.bin && `<svg viewBox="0 0 24 24">${ICON_PATHS.bin}</svg>`,
        onClick: () => window.calls.push(id),
      });
      openContextMenu(800, 600, [
        item('open'),
        item('download'),
        item('copylink'),
        item('rename'),
        { sep: true },
        { ...item('delete'), danger: true },
      ]);
      const menu = document.querySelector('.win-ctxmenu');
      return {
        left: menu.style.left,
        top: menu.style.top,
        entries: [...menu.children].map((el) => el.className),
        menus: document.querySelectorAll('.win-ctxmenu').length,
      };
    });
    assert.deepEqual(got, {
      left: '590px',
      top: '376px',
      entries: [
        'win-ctxmenu__item',
        'win-ctxmenu__item',
        'win-ctxmenu__item',
        'win-ctxmenu__item',
        'win-ctxmenu__sep',
        'win-ctxmenu__item is-danger',
      ],
      menus: 1,
    });
  } finally {
    await setViewport(page, 1300, 700);
  }
});

test('a context menu runs the clicked entry, and any click or Escape closes it but not the opening click', async () => {
  const { driver } = page;
  await page.run(() => {
    const btn = document.createElement('button');
    btn.id = 'menuOpener';
    btn.textContent = 'menu';
    btn.style.cssText = 'position:fixed;left:400px;top:300px;z-index:2000';
    btn.addEventListener('click', () =>
      openContextMenu(400, 330, [
        { id: 'a', label: 'First', onClick: () => window.calls.push('a') },
        { sep: true },
        { id: 'b', label: 'Second', onClick: () => window.calls.push('b') },
      ]),
    );
    document.body.appendChild(btn);
  });
  const menuOpen = () => page.run(() => document.querySelectorAll('#ctxMenuRoot .win-ctxmenu.is-open').length);
  await driver.findElement({ id: 'menuOpener' }).click();
  assert.equal(await menuOpen(), 1, 'the opening click leaves it open');
  await driver.findElement({ css: '.win-ctxmenu__item[data-action="b"]' }).click();
  assert.deepEqual(await page.run(() => window.calls), ['b']);
  assert.equal(await menuOpen(), 0);

  await driver.findElement({ id: 'menuOpener' }).click();
  await page.run(() => {
    openContextMenu(20, 20, [{ id: 'c', label: 'Third' }]);
  });
  assert.deepEqual(
    await page.run(() => [...document.querySelectorAll('.win-ctxmenu__item')].map((el) => el.dataset.action)),
    ['c'],
    'a second menu removes the first',
  );
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  assert.equal(await menuOpen(), 0, 'Escape closes it');
  await page.run(() => openContextMenu(20, 20, [{ id: 'c', label: 'Third' }]));
  await driver.findElement({ css: '.win-ctxmenu' }).click();
  assert.equal(await menuOpen(), 0, 'a click that hits no item still closes it');
  await driver.findElement({ id: 'menuOpener' }).click();
  await driver.findElement({ css: '.win-titlebar__title' }).click();
  assert.equal(await menuOpen(), 0);
  assert.deepEqual(await page.run(() => window.calls), ['b']);
  await page.run(() => document.getElementById('menuOpener').remove());
});

test('a dialog closed while the focus has fallen to the page gives it back to its opener; one closed elsewhere leaves it', async () => {
  const closeWith = (where) =>
    page.run((where) => {
      const opener = document.getElementById('fmClearBtn');
      switchView('filemanager');
      opener.focus();
      confirmModal({ title: 'a', text: 'b' });
      if (where === 'body') document.activeElement.blur();
      if (where === 'search') document.getElementById('fmSearch').focus();
      closeModal();
      return document.activeElement === opener ? 'opener' : document.activeElement.id || document.activeElement.tagName;
    }, where);
  assert.deepEqual(
    [await closeWith('inside'), await closeWith('body'), await closeWith('search')],
    ['opener', 'opener', 'fmSearch'],
  );
});
