// The real window as a screen reader meets it: its accessibility tree read over AT-SPI on a
// D-Bus session bus of the test's own, in both languages. Every control is named, every
// visible text is in the tree, the states and values are there, and the live regions are
// heard: an event after a create and after a failed open.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { isDeepStrictEqual } from 'node:util';
import { fileURLToPath } from 'node:url';
import { startApp, tempDir } from './app.mjs';

const READER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'accessibility/atspi-reader.py');
// The roles a user acts on; each needs a name.
const ACTIONABLE = new Set([
  'push button',
  'toggle button',
  'check box',
  'radio button',
  'entry',
  'password text',
  'combo box',
  'slider',
  'spin button',
  'page tab',
  'menu item',
  'link',
]);

let bus;
let app;
let reader;

// A session bus of the test's own: the application and the reader meet on it, and the
// accessibility bus it starts goes with it.
async function startBus() {
  const proc = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await new Promise((resolve, reject) => {
    readline.createInterface({ input: proc.stdout }).once('line', resolve);
    proc.once('exit', (code) => reject(new Error(`dbus-daemon ended (${code})`)));
  });
  return { address, stop: () => proc.kill() };
}

// The reader answers one JSON line per command.
function startReader(pid, address) {
  const proc = spawn('/usr/bin/python3', [READER, String(pid)], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
  });
  const waiting = [];
  readline.createInterface({ input: proc.stdout }).on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  return {
    ready: next(),
    ask(command) {
      const answer = next();
      proc.stdin.write(`${command}\n`);
      return answer;
    },
    stop: () => proc.stdin.end(),
  };
}

before(async () => {
  bus = await startBus();
  app = await startApp({ dataHome: tempDir('a11y'), env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  // Widened, the window shows the rail and the details panel.
  await app.driver.manage().window().setRect({ width: 1300, height: 800 });
  reader = startReader(app.pid, bus.address);
  await reader.ready;
});
after(async () => {
  reader?.stop();
  await app?.close();
  bus?.stop();
});

const nodesOf = (tree) => (tree ? [tree, ...tree.children.flatMap(nodesOf)] : []);

// Reads the tree until `summary` of its nodes is `expected` (the engine builds the tree, and
// tells of changes, a moment after the page makes them); fails with the last summary.
async function treeUntil(summary, expected, what) {
  let last;
  for (let i = 0; i < 100; i++) {
    const nodes = nodesOf((await reader.ask('tree')).tree);
    last = summary(nodes);
    if (isDeepStrictEqual(last, expected)) return nodes;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.deepEqual(last, expected, what);
  return null;
}

// Waits for live-region events until `check` is satisfied by all seen since the last call.
async function eventsUntil(check, what) {
  const seen = [];
  for (let i = 0; i < 100; i++) {
    seen.push(...(await reader.ask('events')).events);
    if (check(seen)) return seen;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`never heard ${what}: ${JSON.stringify(seen.filter((e) => e.live))}`);
}

const byId = (nodes, id) => nodes.find((n) => n.attributes.id === id);
// All the tree's words, as the engine gives them: in the case the style sheet draws them.
const textsOf = (nodes) =>
  nodes
    .flatMap((n) => [n.name, n.text, n.description])
    .filter(Boolean)
    .join('\n')
    .replace(/\uFFFC/g, '')
    .toLowerCase();
// What is heard: texts added to live regions, as [politeness, text].
const heard = (events) =>
  events
    .filter((e) => e.type.startsWith('object:children-changed:add') && e.live && e.text)
    .map((e) => [e.addedLive === 'assertive' || e.addedRole === 'notification' ? 'assertive' : e.live, e.text.trim()]);

// Every text the page shows in `selector`, from its laid-out text nodes.
const visibleTexts = (selector) =>
  app.run((s) => {
    const texts = [];
    const walker = document.createTreeWalker(document.querySelector(s), NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      const text = node.data.replace(/\s+/g, ' ').trim();
      if (!text || el.closest('[aria-hidden="true"], option, svg') || el.getClientRects().length === 0) continue;
      texts.push(text);
    }
    return texts;
  }, selector);

test('in both languages every control is named and every visible text is in the tree', async () => {
  await app.run(async () => {
    await dbPut({
      version: 1,
      format: 'drevanto-web',
      algorithm: 'AES-GCM',
      keyLength: 192,
      id: 'a11y-card',
      fileName: 'report.txt',
      mimeType: 'text/plain',
      size: 100,
      createdAt: '2026-01-01T00:00:00.000Z',
      expiresAt: null,
      maxOpens: 3,
      openCount: 1,
      salt: 'AAAAAAAAAAAAAAAAAAAAAA==',
      iv: 'AAAAAAAAAAAAAAAA',
      ciphertext: 'AAAA',
      displayName: 'report.txt',
    });
    logActivity('one line of the log');
  });
  for (const lang of ['it', 'en']) {
    for (const [view, panel] of [
      ['create', 'details'],
      ['filemanager', 'preview'],
      ['activity', 'share'],
    ]) {
      await app.run(
        async (lang, view, panel) => {
          if (currentLang !== lang) toggleLanguage();
          switchView(view);
          selectDetailsTab(panel);
          await renderFileManager();
        },
        lang,
        view,
        panel,
      );
      const shown = await visibleTexts('.win-app');
      const title = await app.run(() => document.querySelector('.win-view.is-active .win-page-title').textContent);
      // Each visible text missing from the tree, and each control without a name.
      await treeUntil(
        (nodes) => {
          const all = textsOf(nodes);
          return {
            title: nodes.some((node) => node.role === 'heading' && node.name === title),
            missing: shown.filter((text) => !all.includes(text.toLowerCase())),
            unnamed: nodes
              .filter((n) => ACTIONABLE.has(n.role) && !n.name && n.states.includes('showing'))
              .map((n) => `${n.role} ${JSON.stringify(n.attributes)}`),
          };
        },
        { title: true, missing: [], unnamed: [] },
        `${lang} ${view}`,
      );
    }
  }
  await app.run(() => {
    if (currentLang !== 'it') toggleLanguage();
  });
});

// The texts each language gives the checks below.
const WORDS = {
  it: {
    group: 'Numero massimo di aperture',
    unlimited: 'Illimitate',
    tabs: ['Anteprima', 'Dettagli', 'Condividi'],
    rail: 'Crea vault',
    encrypting: 'Crittografia in corso...',
    created: 'Vault creato con successo.',
    done: 'Completato',
    wrong: 'Password errata o file corrotto.',
    error: 'Errore',
  },
  en: {
    group: 'Maximum number of opens',
    unlimited: 'Unlimited',
    tabs: ['Preview', 'Details', 'Share'],
    rail: 'Create vault',
    encrypting: 'Encrypting...',
    created: 'Vault created successfully.',
    done: 'Completed',
    wrong: 'Wrong password or corrupted file.',
    error: 'Error',
  },
};

test('in both languages the chips, tabs, rail, slider and progress bar say their state and value', async () => {
  for (const [lang, words] of Object.entries(WORDS)) {
    await app.run((lang) => {
      if (currentLang !== lang) toggleLanguage();
      switchView('create');
      selectDetailsTab('share');
      document.querySelector('.max-open-option[data-value="5"]').click();
      const slider = document.getElementById('securityLevel');
      slider.value = '1';
      slider.dispatchEvent(new Event('input'));
      // The bar as a create shows it, held still to be read.
      const box = document.getElementById('createProgress');
      box.classList.remove('is-hidden');
      box.setAttribute('aria-valuenow', '55');
    }, lang);
    await treeUntil(
      (nodes) => {
        const slider = byId(nodes, 'securityLevel');
        const bar = nodes.find((n) => n.role === 'progress bar');
        return {
          group: byId(nodes, 'maxOpenSelector')?.name,
          radios: nodes.filter((n) => n.role === 'radio button').map((n) => [n.name, n.states.includes('checked')]),
          tabs: nodes.filter((n) => n.role === 'page tab').map((n) => [n.name, n.states.includes('selected')]),
          rail: nodes.filter((n) => n.attributes.current === 'page').map((n) => n.name),
          slider: slider && (slider.value?.text || slider.attributes.valuetext),
          bar: bar && [bar.name, bar.value?.now, bar.value?.min, bar.value?.max],
        };
      },
      {
        group: words.group,
        radios: [
          [words.unlimited, false],
          ['1', false],
          ['3', false],
          ['5', true],
          ['10', false],
        ],
        tabs: words.tabs.map((name, i) => [name, i === 2]),
        rail: [words.rail],
        slider: 'AES-192-GCM',
        bar: [words.encrypting, 55, 0, 100],
      },
      `states and values in ${lang}`,
    );
    await app.run(() => {
      document.getElementById('createProgress').classList.add('is-hidden');
      const slider = document.getElementById('securityLevel');
      slider.value = '2';
      slider.dispatchEvent(new Event('input'));
      document.querySelector('.max-open-option[data-value="0"]').click();
      selectDetailsTab('preview');
    });
  }
});

test('in both languages a create is heard once, politely; a failed open at once, and its password field is invalid', async () => {
  await app.run(() => switchView('create'));
  await treeUntil(
    (nodes) => ['toastRoot', 'statusText', 'createStatus'].map((id) => byId(nodes, id)?.attributes.live),
    ['polite', 'polite', 'polite'],
    'the live regions',
  );
  for (const [lang, words] of Object.entries(WORDS)) {
    await reader.ask('events');
    await app.run(async (lang) => {
      if (currentLang !== lang) toggleLanguage();
      switchView('create');
      window.testPick('fileInput', new File(['heard'], 'heard.txt', { type: 'text/plain' }));
      document.getElementById('password').value = 'secret-1';
      document.getElementById('confirmPassword').value = 'secret-1';
      await createVault();
    }, lang);
    const created = heard(
      await eventsUntil(
        (seen) => heard(seen).some(([, text]) => text === words.done),
        `the end of a create in ${lang}`,
      ),
    );
    assert.deepEqual(
      created.filter(([, text]) => text === words.created),
      [['polite', words.created]],
      lang,
    );
    const vault = await app.run(() => JSON.stringify(lastVaultRecap.vault));

    await app.run(async (text) => {
      switchView('open');
      window.testPick('vaultInput', new File([text], 'heard.vault'));
      document.getElementById('unlockPassword').value = 'not-the-password';
      document.getElementById('openSaveToFileManager').checked = false;
      await dbDelete(JSON.parse(text).id);
      await openVault();
    }, vault);
    const refused = heard(
      await eventsUntil(
        (seen) => heard(seen).some(([, text]) => text === words.error),
        `the end of the open in ${lang}`,
      ),
    );
    assert.deepEqual(
      refused.filter(([, text]) => text === words.wrong),
      [['assertive', words.wrong]],
      lang,
    );
    await treeUntil(
      (nodes) => {
        const field = byId(nodes, 'unlockPassword');
        return (
          field && [
            field.states.includes('invalid-entry'),
            field.relations['described-by']?.map((text) => (text ?? '').trim()),
          ]
        );
      },
      [true, [words.wrong]],
      `the password field in ${lang}`,
    );
  }
  await app.run(() => {
    if (currentLang !== 'it') toggleLanguage();
  });
});
