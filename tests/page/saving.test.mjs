// Saving files: the host road through a test bridge, and the browser-download fallback.
import { test, after, afterEach, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';
import { installEffectSpies, installTestBridge, removeTestBridge } from './page-spies.mjs';

let page;
before(async () => {
  page = await openPage();
});
after(() => page?.close());
let writeDefaults;
beforeEach(async () => {
  await page.run(installEffectSpies);
  await page.run(removeTestBridge);
  writeDefaults ??= await page.run(() => ({ ...HOST_WRITE }));
});
afterEach(() => page.run((defaults) => Object.assign(HOST_WRITE, defaults), writeDefaults));

const save = (text, name) =>
  page.run(
    async (text, name) => {
      const result = await downloadBlob(new Blob([text], { type: 'text/plain' }), name);
      return { result, events: window.__events, invokes: window.__invokes || [] };
    },
    text,
    name,
  );

const downloadNotices = (name) => [
  { kind: 'download', name, isBlob: true },
  {
    kind: 'toast',
    message: `File scaricato: ${name}. Controlla la cartella Download.`,
    type: 'success',
    duration: 8000,
  },
  { kind: 'alert', message: `File scaricato: ${name}\n\nControlla la cartella Download.` },
];

test('a small blob goes to the chosen path as one raw body with the encoded path header, then both notices', async () => {
  await page.run(installTestBridge, {
    'plugin:dialog|save': { value: '/home/u/out.txt' },
    'plugin:fs|write_file': { value: null },
  });
  const out = await save('héllo', 'out.txt');
  assert.equal(out.result, '/home/u/out.txt');
  assert.deepEqual(out.invokes, [
    { command: 'plugin:dialog|save', payload: { options: { defaultPath: 'out.txt' } }, options: null },
    {
      command: 'plugin:fs|write_file',
      payload: { bytes: [...Buffer.from('héllo')] },
      options: { headers: { path: '%2Fhome%2Fu%2Fout.txt', options: '{}' } },
    },
  ]);
  assert.deepEqual(out.events, [
    { kind: 'toast', message: 'File salvato in: /home/u/out.txt', type: 'success', duration: 8000 },
    { kind: 'alert', message: 'File salvato con successo:\n\n/home/u/out.txt' },
  ]);
});

test('a zero-byte blob is written as an empty body with both notices', async () => {
  await page.run(
    installTestBridge,
    { 'plugin:dialog|save': { value: '/tmp/empty' }, 'plugin:fs|write_file': { value: null } },
    'internal',
  );
  const out = await save('', 'empty');
  assert.equal(out.result, '/tmp/empty');
  assert.deepEqual(out.invokes[1].payload, { bytes: [] });
  assert.deepEqual(
    out.events.map((e) => e.kind),
    ['toast', 'alert'],
  );
});

test('paths with spaces, non-ASCII letters and reserved marks arrive percent-encoded exactly', async () => {
  const cases = [
    ['/home/u/My Files/résumé è.txt', '%2Fhome%2Fu%2FMy%20Files%2Fr%C3%A9sum%C3%A9%20%C3%A8.txt'],
    ["/a/it's (1)!~*-_.x", "%2Fa%2Fit's%20(1)!~*-_.x"],
    ['/a/b#c?d&e=f+g%h', '%2Fa%2Fb%23c%3Fd%26e%3Df%2Bg%25h'],
    ['/文件/😀', '%2F%E6%96%87%E4%BB%B6%2F%F0%9F%98%80'],
  ];
  for (const [chosen, header] of cases) {
    await page.run(installTestBridge, {
      'plugin:dialog|save': { value: chosen },
      'plugin:fs|write_file': { value: null },
    });
    const out = await save('x', 'x');
    assert.equal(out.invokes[1].options.headers.path, header, chosen);
    assert.equal(out.result, chosen);
  }
});

test('the dialog proposes only the last component of a suggested name', async () => {
  const cases = [
    ['report.pdf', 'report.pdf'],
    ['docs/2024/report.pdf', 'report.pdf'],
    ['../../etc/passwd', 'passwd'],
    ['/abs/path/x.vault', 'x.vault'],
    ['dir/', ''],
    ['back\\slash.txt', 'back\\slash.txt'],
  ];
  for (const [suggested, proposed] of cases) {
    await page.run(installTestBridge, { 'plugin:dialog|save': { value: null } });
    const out = await save('x', suggested);
    assert.deepEqual(out.invokes[0].payload, { options: { defaultPath: proposed } }, suggested);
  }
});

test('a cancelled dialog gives false with no write, no notice and no download', async () => {
  for (const answer of [null, '']) {
    await page.run(installTestBridge, {
      'plugin:dialog|save': { value: answer },
      'plugin:fs|write_file': { value: null },
    });
    const out = await save('x', 'x.txt');
    assert.equal(out.result, false);
    assert.deepEqual(
      out.invokes.map((i) => i.command),
      ['plugin:dialog|save'],
    );
    assert.deepEqual(out.events, []);
  }
});

// With a host, a failed save says why and claims no file: no browser download follows.
const failureNotices = (message) => [
  { kind: 'toast', message, type: 'error', duration: 8000 },
  { kind: 'alert', message },
];

test('a failing host road tells why in the interface language and downloads nothing', async () => {
  const noSpace =
    'failed to write bytes to file at path: /media/small/x with error: No space left on device (os error 28)';
  const cases = [
    [
      'refused write',
      'it',
      { 'plugin:dialog|save': { value: '/etc/x' }, 'plugin:fs|write_file': { error: 'forbidden path: /etc/x' } },
      'Salvataggio non riuscito: forbidden path: /etc/x',
    ],
    [
      'full disk',
      'en',
      { 'plugin:dialog|save': { value: '/media/small/x' }, 'plugin:fs|write_file': { error: noSpace } },
      `Save failed: ${noSpace}`,
    ],
    [
      'failed dialog',
      'it',
      { 'plugin:dialog|save': { error: 'Command plugin:dialog|save not allowed by ACL' } },
      'Salvataggio non riuscito: Command plugin:dialog|save not allowed by ACL',
    ],
  ];
  for (const [name, lang, answers, message] of cases) {
    await page.run((lang) => {
      currentLang = lang;
    }, lang);
    await page.run(installEffectSpies);
    await page.run(installTestBridge, answers);
    const out = await save('data', 'My file.txt');
    assert.equal(out.result, null, name);
    assert.deepEqual(out.events, failureNotices(message), name);
  }
  await page.run(() => {
    currentLang = 'it';
  });
});

test('without a bridge the file is downloaded with Italian notices, also in English', async () => {
  await page.run(() => localStorage.setItem('vault-lang', 'en'));
  await page.reload();
  try {
    await page.run(installEffectSpies);
    assert.equal(await page.run(() => currentLang), 'en');
    const out = await save('payload', 'notes.txt');
    assert.equal(out.result, 'notes.txt');
    assert.deepEqual(out.events, downloadNotices('notes.txt'));
    assert.equal(await page.run(() => window.__lastDownloadBlob.text()), 'payload');
  } finally {
    await page.run(() => localStorage.clear());
    await page.reload();
  }
});

test('the bridge is looked up afresh at each save', async () => {
  const first = await save('a', 'a.txt');
  assert.equal(first.result, 'a.txt');
  await page.run(installTestBridge, {
    'plugin:dialog|save': { value: '/x/a.txt' },
    'plugin:fs|write_file': { value: null },
  });
  const second = await save('a', 'a.txt');
  assert.equal(second.result, '/x/a.txt');
});

// Small pieces so that a few bytes make several; blobs of random bytes so a misplaced piece shows.
const PIECE = 64;
const saveRandom = (size, limits) =>
  page.run(
    async (size, limits) => {
      Object.assign(HOST_WRITE, limits);
      const bytes = crypto.getRandomValues(new Uint8Array(size));
      const result = await downloadBlob(new Blob([bytes]), 'big.bin');
      return {
        result,
        sent: Array.from(bytes),
        written: window.__written,
        invokes: window.__invokes,
        events: window.__events,
        mostAtOnce: window.__mostPiecesAtOnce,
      };
    },
    size,
    limits,
  );

test('a blob larger than one body travels in pieces that reassemble to its bytes', async () => {
  const cases = [
    [
      { wholeBodyMaxBytes: PIECE, pieceBytes: PIECE, piecesInFlight: 3 },
      [0, 1, PIECE - 1, PIECE, PIECE + 1, 2 * PIECE - 1, 2 * PIECE, 2 * PIECE + 1, 7 * PIECE + 3],
    ],
    // Every size in pieces, the empty blob too: begin and end alone.
    [{ wholeBodyMaxBytes: -1, pieceBytes: PIECE, piecesInFlight: 1 }, [0, 1, PIECE, PIECE + 1]],
  ];
  for (const [limits, sizes] of cases) {
    for (const size of sizes) {
      const label = `${size} bytes, ${JSON.stringify(limits)}`;
      await page.run(installEffectSpies);
      await page.run(installTestBridge, {
        'plugin:dialog|save': { value: '/home/u/big.bin' },
        'plugin:fs|write_file': { value: null },
      });
      const out = await saveRandom(size, limits);
      assert.equal(out.result, '/home/u/big.bin', label);
      assert.deepEqual(out.written, { '/home/u/big.bin': out.sent }, label);
      assert.deepEqual(
        out.events.map((e) => e.kind),
        ['toast', 'alert'],
        label,
      );
      const [dialog, ...writes] = out.invokes;
      assert.equal(dialog.command, 'plugin:dialog|save', label);
      assert.ok(
        writes.every((w) => w.command === 'plugin:fs|write_file'),
        label,
      );
      const headers = writes.map((w) => w.options.headers);
      if (size <= limits.wholeBodyMaxBytes) {
        assert.deepEqual(headers, [{ path: '%2Fhome%2Fu%2Fbig.bin', options: '{}' }], label);
        continue;
      }
      const id = 'write-1'; // the test bridge's first write of this install
      const pieceCount = Math.ceil(size / PIECE);
      assert.deepEqual(headers[0], { path: '%2Fhome%2Fu%2Fbig.bin', options: '{}', 'write-piece': 'begin' }, label);
      assert.deepEqual(writes[0].payload, { bytes: [] }, label);
      assert.deepEqual(
        headers.slice(1, -1).sort((a, b) => a['write-offset'] - b['write-offset']),
        Array.from({ length: pieceCount }, (_, i) => ({ 'write-id': id, 'write-offset': String(i * PIECE) })),
        label,
      );
      assert.ok(
        writes.slice(1, -1).every((w) => w.payload.bytes.length <= PIECE),
        label,
      );
      assert.deepEqual(headers.at(-1), { 'write-id': id, 'write-piece': 'end', 'write-size': String(size) }, label);
      assert.deepEqual(writes.at(-1).payload, { bytes: [] }, label);
      // How many overlap depends on timing; never more than allowed.
      assert.ok(
        out.mostAtOnce >= Math.min(1, pieceCount) && out.mostAtOnce <= Math.min(pieceCount, limits.piecesInFlight),
        label,
      );
    }
  }
});

// A stand-in host whose answer to the end of a piecewise write waits until the test lets it go.
function installHeldEndBridge(endError) {
  window.__endAsked = new Promise((resolve) => {
    window.__askEnd = resolve;
  });
  window.drevantoHost = {
    core: {
      invoke: async (command, payload, options) => {
        if (command === 'plugin:dialog|save') return '/home/u/held.bin';
        const step = options.headers['write-piece'];
        if (step === 'begin') return 'write-1';
        if (step !== 'end') return null;
        await new Promise((release) => window.__askEnd(release));
        if (endError) throw endError;
        return null;
      },
    },
  };
}

test('a piecewise save tells of success only once the host has answered its end, and of a failed end only the failure', async () => {
  const cases = [
    ['end answered', null, ['toast', 'alert'], '/home/u/held.bin'],
    ['end failed', 'failed to flush /home/u/held.bin: disk full', ['toast', 'alert'], null],
  ];
  for (const [name, endError, kinds, result] of cases) {
    await page.run(installEffectSpies);
    await page.run(installHeldEndBridge, endError);
    const out = await page.run(async () => {
      Object.assign(HOST_WRITE, { wholeBodyMaxBytes: 4, pieceBytes: 4, piecesInFlight: 2 });
      const saving = downloadBlob(new Blob([new Uint8Array(10)]), 'held.bin');
      const release = await window.__endAsked;
      // Let every task the page queued before the answer run.
      for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
      const beforeAnswer = window.__events.slice();
      release();
      return { beforeAnswer, result: await saving, events: window.__events };
    });
    assert.deepEqual(out.beforeAnswer, [], name);
    assert.equal(out.result, result, name);
    assert.deepEqual(
      out.events.map((e) => e.kind),
      kinds,
      name,
    );
    if (endError) assert.deepEqual(out.events, failureNotices(`Salvataggio non riuscito: ${endError}`), name);
    else assert.equal(out.events[0].type, 'success', name);
  }
});

test('a failed begin or piece aborts the write and reports the failure once', async () => {
  const failedPiece = `failed to write bytes to file at path: /home/u/big.bin with error: test fault`;
  const cases = [
    ['refused begin', { error: 'forbidden path: /home/u/big.bin' }, 'forbidden path: /home/u/big.bin', []],
    ['failed second piece', { value: null, failPieceAt: PIECE }, failedPiece, ['abort']],
    ['failed last piece', { value: null, failPieceAt: 4 * PIECE }, failedPiece, ['abort']],
  ];
  for (const [name, answer, reason, closing] of cases) {
    await page.run(installEffectSpies);
    await page.run(installTestBridge, {
      'plugin:dialog|save': { value: '/home/u/big.bin' },
      'plugin:fs|write_file': answer,
    });
    const out = await saveRandom(4 * PIECE + 1, { wholeBodyMaxBytes: PIECE, pieceBytes: PIECE, piecesInFlight: 2 });
    assert.equal(out.result, null, name);
    assert.deepEqual(out.written, {}, name);
    assert.deepEqual(out.events, failureNotices(`Salvataggio non riuscito: ${reason}`), name);
    assert.deepEqual(out.invokes.filter((i) => i.command === 'plugin:dialog|save').length, 1, name);
    const steps = out.invokes
      .slice(1)
      .map((i) => i.options.headers['write-piece'])
      .filter((step) => step !== undefined && step !== 'begin');
    assert.deepEqual(steps, closing, name);
  }
});
