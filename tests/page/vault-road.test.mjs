// Large files travel in pieces: here the pieces are made a few bytes long so that
// every road through them runs on small fixtures. These are the roads through the views,
// the store and the import; the pieces' own logic is tested in node (tests/unit/).
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';
import { installTestHost, resetPage } from './workflow-fixtures.mjs';
import { craftedVaultFiles } from '../fixtures/crafted-vaults.mjs';

const PASSWORD = 'road-pass-1';
const WRONG = 'Password errata o file corrotto.';
const OPENED = 'Vault aperto correttamente.';
const SMALL_PIECE = 96;

let page;
before(async () => {
  page = await openPage();
  await installTestHost(page);
  await page.run(() => {
    window.testRoadDefaults = { ...VAULT_ROAD };
    window.testBytes = (n) => new Uint8Array(n).map((_, i) => (i * 7 + (i >> 8) + 3) & 255);
    window.testSame = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
    // Picks `blob` as the vault file, types the password, sets the keep box and opens.
    window.testOpenFile = async (blob, keep) => {
      window.testPick('vaultInput', new File([blob], 'picked.vault'));
      document.getElementById('unlockPassword').value = 'road-pass-1';
      document.getElementById('openSaveToFileManager').checked = keep;
      document.getElementById('openPreview').textContent = 'before';
      document.getElementById('toastRoot').innerHTML = '';
      await openVault();
      await window.testWaitFor(window.testProgressHidden);
      // A vault read in pieces is kept after the open's success.
      await keepQueue;
      return {
        status: document.getElementById('openStatus').textContent,
        preview: document.getElementById('openPreview').textContent,
        downloadDisabled: document.getElementById('downloadOpenBtn').disabled,
        toasts: window.testToasts(),
        stored: (await dbGetAll()).map((r) => [r.id, r.openCount]),
      };
    };
  });
});
after(() => page?.close());
beforeEach(async () => {
  await resetPage(page);
  await page.run(
    (piece) => Object.assign(VAULT_ROAD, window.testRoadDefaults, { pieceBytes: piece, oneShotMaxBytes: -1 }),
    SMALL_PIECE,
  );
});

test('a large vault opened in the view previews its start, stores the whole record and saves the file', async () => {
  const r = await page.run(async () => {
    const content = 'riga di testo\n'.repeat(80);
    const record = await encryptVault(new File([content], 'note.txt', { type: 'text/plain' }), 'road-pass-1');
    const opened = await window.testOpenFile(vaultToJsonBlob(record), true);
    const stored = await dbGet(record.id);
    document.getElementById('downloadOpenBtn').click();
    await window.testWaitFor(() => window.testHost.saves.length === 1);
    return {
      opened,
      expectedPreview: `${content.slice(0, 400)}...`,
      storedText: (await VaultCiphertext.of(stored.ciphertext).text()) === (await record.ciphertext.text()),
      saved: window.testSavedText(0) === content,
    };
  });
  assert.equal(r.opened.status, OPENED);
  assert.equal(r.opened.preview, r.expectedPreview);
  assert.equal(r.opened.downloadDisabled, false);
  assert.deepEqual(
    r.opened.stored.map(([, count]) => count),
    [1],
  );
  assert.ok(r.storedText && r.saved);
});

test('a large vault is read once to open, with or without a stored copy, and kept without reading it back', async () => {
  const r = await page.run(async (password) => {
    const reads = [];
    const real = { arrayBuffer: Blob.prototype.arrayBuffer, text: Blob.prototype.text };
    for (const name of Object.keys(real)) {
      Blob.prototype[name] = function (...args) {
        reads.push(this.size);
        return real[name].apply(this, args);
      };
    }
    const bytesRead = () => reads.splice(0).reduce((sum, size) => sum + size, 0);
    // Pieces held in memory are made text without reading a Blob.
    const storedTexts = async () => Promise.all((await dbGetAll()).map((v) => VaultCiphertext.of(v.ciphertext).text()));
    const create = async (keep) => {
      window.testPick('fileInput', new File([window.testBytes(1000)], 'kept.bin'));
      document.getElementById('password').value = password;
      document.getElementById('confirmPassword').value = password;
      document.getElementById('saveToFileManager').checked = keep;
      await dbClear();
      bytesRead();
      await createVault();
      await window.testWaitFor(window.testProgressHidden);
      await keepQueue;
      const { ciphertext } = lastVaultRecap.vault;
      return { read: bytesRead(), held: ciphertext.keptPieces !== null, stored: await storedTexts(), ciphertext };
    };
    try {
      const kept = await create(true);
      // Opened again with its stored copy: the file is read once, the copy decrypted.
      const keptFile = currentVaultBlob;
      bytesRead();
      const storedOpen = await window.testOpenFile(keptFile, true);
      const storedOpenRead = bytesRead();
      const notKept = await create(false);
      const vaultFile = currentVaultBlob; // the .vault of the last create, not kept
      const ciphertextText = await real.text.call(notKept.ciphertext.blob);
      const keptText = await real.text.call(kept.ciphertext.blob);
      await dbClear();
      bytesRead();
      const opened = await window.testOpenFile(vaultFile, true);
      const openRead = bytesRead();
      const openStored = await storedTexts();
      await dbClear();
      const openedOnly = await window.testOpenFile(vaultFile, false);
      const openOnlyRead = bytesRead();
      return {
        created: { read: kept.read, held: kept.held, stored: kept.stored.length === 1 && kept.stored[0] === keptText },
        notKept: { read: notKept.read, held: notKept.held, stored: notKept.stored.length },
        opened: {
          status: opened.status,
          read: openRead,
          stored: openStored.length === 1 && openStored[0] === ciphertextText,
        },
        openedOnly: { status: openedOnly.status, read: openOnlyRead },
        storedOpen: {
          status: storedOpen.status,
          read: storedOpenRead,
          stored: storedOpen.stored.map(([, count]) => count),
        },
        expected: { created: 1000, opened: vaultFile.size, openedOnly: vaultFile.size, storedOpen: keptFile.size },
      };
    } finally {
      Object.assign(Blob.prototype, real);
    }
  }, PASSWORD);
  // The create reads its file once and the store takes the pieces made on the way; the open
  // reads the .vault file once, decrypting along the scan, and the store takes the pieces
  // that were decrypted.
  assert.deepEqual(r.created, { read: r.expected.created, held: false, stored: true });
  assert.deepEqual(r.notKept, { read: r.expected.created, held: false, stored: 0 });
  assert.deepEqual(r.opened, { status: OPENED, read: r.expected.opened, stored: true });
  assert.deepEqual(r.openedOnly, { status: OPENED, read: r.expected.openedOnly });
  assert.deepEqual(r.storedOpen, { status: OPENED, read: r.expected.storedOpen, stored: [1] });
});

test('a vault changed at any offset of its ciphertext or tag gives the wrong-password message and releases nothing', async () => {
  const results = await page.run(async (piece) => {
    const record = await encryptVault(
      new File([window.testBytes(3 * piece + 20)], 'secret.txt', { type: 'text/plain' }),
      'road-pass-1',
    );
    const sealed = new Uint8Array(base64ToArrayBuffer(await record.ciphertext.text()));
    const tagStart = sealed.length - 16;
    const offsets = {
      first: 0,
      'piece boundary': piece,
      'after the boundary': piece + 1,
      'last ciphertext byte': tagStart - 1,
      'inside the tag': tagStart + 5,
      'last tag byte': sealed.length - 1,
    };
    const out = {};
    for (const [name, offset] of Object.entries(offsets)) {
      const changed = sealed.slice();
      changed[offset] ^= 0x40;
      const file = vaultToJsonBlob({ ...record, ciphertext: arrayBufferToBase64(changed) });
      out[name] = await window.testOpenFile(file, true);
    }
    return out;
  }, SMALL_PIECE);
  for (const [name, r] of Object.entries(results)) {
    assert.equal(r.status, WRONG, name);
    assert.equal(r.preview, 'before', name);
    assert.equal(r.downloadDisabled, true, name);
    assert.deepEqual(r.stored, [], name);
    assert.ok(r.toasts.includes(WRONG), name);
  }
});

test('malformed and unusual vault files give the same result read in pieces as read whole', async () => {
  const results = await page.run(async () => {
    const record = await encryptVault(new File(['hello road'], 'a.txt', { type: 'text/plain' }), 'road-pass-1');
    const ciphertext = await record.ciphertext.text();
    const good = JSON.stringify({ ...record, ciphertext });
    const { ciphertext: _, ...rest } = { ...record, ciphertext };
    const cases = {
      'the vault as made': good,
      'not JSON': 'this is not json',
      empty: '',
      'cut in the head': good.slice(0, 40),
      'cut in the ciphertext': good.slice(0, good.length - 20),
      'cut after the ciphertext': good.slice(0, -1),
      'JSON without id': '{"format":"drevanto-web"}',
      'an array': '[1,2,3]',
      'ciphertext first, with spaces': JSON.stringify({ ciphertext, ...rest }, null, 2),
      'ciphertext with escaped line breaks': JSON.stringify({
        ...rest,
        ciphertext: ciphertext.replace(/(.{7})/g, '$1\r\n'),
      }),
      'ciphertext with a letter as an escape': good.replace(
        `"ciphertext":"${ciphertext[0]}`,
        `"ciphertext":"\\u00${ciphertext.charCodeAt(0).toString(16)}`,
      ),
      'ciphertext with a bad escape': good.replace(
        `"ciphertext":"${ciphertext.slice(0, 3)}`,
        `"ciphertext":"${ciphertext.slice(0, 3)}\\q`,
      ),
      'ciphertext with an escaped quote': good.replace(
        `"ciphertext":"${ciphertext.slice(0, 3)}`,
        `"ciphertext":"${ciphertext.slice(0, 3)}\\"`,
      ),
      'ciphertext not Base64': JSON.stringify({
        ...rest,
        ciphertext: `${ciphertext.slice(0, 9)}#${ciphertext.slice(10)}`,
      }),
      'ciphertext a number': JSON.stringify({ ...rest, ciphertext: 42 }),
      'ciphertext twice, the last one wrong': good.replace(/}$/, ',"ciphertext":"AAAA"}'),
      'ciphertext inside another field': JSON.stringify({ ...rest, extra: { ciphertext: 'AAAA' }, ciphertext }),
      'another format': JSON.stringify({ ...rest, format: 'other', id: 'x-1', ciphertext }),
      'garbage after the object': `${good} x`,
    };
    const out = {};
    for (const [name, text] of Object.entries(cases)) {
      const outcomes = [];
      for (const oneShotMaxBytes of [Number.MAX_SAFE_INTEGER, -1]) {
        VAULT_ROAD.oneShotMaxBytes = oneShotMaxBytes;
        const opened = await window.testOpenFile(new Blob([text]), false);
        outcomes.push([opened.status, opened.preview]);
      }
      out[name] = outcomes;
    }
    return out;
  });
  for (const [name, [whole, pieces]] of Object.entries(results)) assert.deepEqual(pieces, whole, name);
  assert.equal(results['the vault as made'][1][0], OPENED);
  assert.equal(results['ciphertext with escaped line breaks'][1][0], OPENED);
  assert.equal(results['ciphertext twice, the last one wrong'][1][0], WRONG);
  assert.match(results['cut in the ciphertext'][1][0], /^JSON Parse error/);
});

test('a vault too large for the file manager is made, opened and offered for saving with a clear note', async () => {
  const r = await page.run(async () => {
    VAULT_ROAD.keepMaxChars = 100;
    window.testPick('fileInput', new File([window.testBytes(200)], 'big.bin'));
    document.getElementById('password').value = 'road-pass-1';
    document.getElementById('confirmPassword').value = 'road-pass-1';
    document.getElementById('saveToFileManager').checked = true;
    await createVault();
    await window.testWaitFor(window.testProgressHidden);
    const created = {
      status: document.getElementById('createStatus').textContent,
      statusClass: document.getElementById('createStatus').className,
      toasts: window.testToasts(),
      stored: (await dbGetAll()).length,
      downloadDisabled: document.getElementById('downloadVaultBtn').disabled,
    };
    document.getElementById('downloadVaultBtn').click();
    await window.testWaitFor(() => window.testHost.saves.length === 1);
    const vaultFile = new Blob([window.testHost.saves[0].bytes]);
    const opened = await window.testOpenFile(vaultFile, true);

    document.getElementById('toastRoot').innerHTML = '';
    await importVaultFiles([new File([vaultFile], 'big.bin.vault'), new File([vaultFile.slice(0, 120)], 'cut.vault')]);
    const imported = { toasts: window.testToasts(), stored: (await dbGetAll()).length };
    return { created, opened, imported, small: t('create.tooLargeToKeep') };
  });
  assert.equal(r.created.status, `Vault creato con successo. ${r.small}`);
  assert.equal(r.created.statusClass, 'win-status is-success');
  assert.ok(r.created.toasts.includes(r.small));
  assert.equal(r.created.stored, 0);
  assert.equal(r.created.downloadDisabled, false);
  assert.match(r.opened.status, /^Vault aperto correttamente\. È troppo grande per essere conservato nel file manager/);
  assert.equal(r.opened.downloadDisabled, false);
  assert.deepEqual(r.opened.stored, []);
  assert.deepEqual(r.imported.toasts, [
    'Troppo grande per il file manager, non importato: big.bin.vault',
    'Uno o più file non sono vault validi.',
  ]);
  assert.equal(r.imported.stored, 0);
});

test('the import reads a large vault file in pieces and stores its whole record', async () => {
  const r = await page.run(async () => {
    const record = await encryptVault(new File([window.testBytes(500)], 'imp.bin'), 'road-pass-1');
    await importVaultFiles([new File([vaultToJsonBlob(record)], 'imp.bin.vault')]);
    const stored = await dbGet(record.id);
    return {
      text: stored && stored.ciphertext === (await record.ciphertext.text()),
      keys: stored && Object.keys(stored).slice(-3),
    };
  });
  assert.deepEqual(r, { text: true, keys: ['ciphertext', 'displayName', 'savedAt'] });
});

// Opens `text` as a picked file with the keep box ticked (after storing `storedCopy`, when
// given) and imports it into an empty store, once by each road: the whole text through
// JSON.parse, and in pieces.
const BOTH_ROADS = async (text, storedCopy) => {
  const roads = {};
  for (const [road, oneShotMaxBytes] of [
    ['whole', Number.MAX_SAFE_INTEGER],
    ['pieces', -1],
  ]) {
    VAULT_ROAD.oneShotMaxBytes = oneShotMaxBytes;
    await dbClear();
    if (storedCopy) await dbPut(storedCopy);
    const opened = await window.testOpenFile(new Blob([text]), true);
    await dbClear();
    document.getElementById('toastRoot').innerHTML = '';
    await importVaultFiles([new File([text], 'crafted.vault')]);
    const records = (await dbGetAll()).map(({ savedAt, ...kept }) => kept);
    roads[road] = { opened, imported: { toasts: window.testToasts(), records } };
  }
  return roads;
};

test('crafted vault files open, import, are refused and are stored alike on both roads', async () => {
  const names = await page.run(async (buildSrc) => {
    window.testCraftedFiles = await eval(`(${buildSrc})`)();
    return Object.keys(window.testCraftedFiles);
  }, craftedVaultFiles.toString());
  const results = {};
  for (const name of names) {
    results[name] = await page.run(
      async (bothRoadsSrc, name) => {
        const [text, storedCopy] = window.testCraftedFiles[name];
        return eval(`(${bothRoadsSrc})`)(text, storedCopy);
      },
      BOTH_ROADS.toString(),
      name,
    );
  }
  for (const [name, { whole, pieces }] of Object.entries(results)) assert.deepEqual(pieces, whole, name);
  const opened = (name) => results[name].whole.opened;
  for (const name of [
    'the vault as made',
    'a second key escaped, holding the ciphertext',
    'a second key with 60 blanks before its colon',
    'every character of the key escaped',
    'a stored vault and its file',
    'an IV of 8 bytes',
    'an IV of 60 bytes',
    'an IV of 60 bytes, stored',
    'the last "=" of the ciphertext written as an escape',
  ]) {
    assert.equal(opened(name).status, OPENED, name);
  }
  assert.equal(opened('a second key escaped, holding the old stand-in').status, WRONG);
  assert.equal(opened('a second salt after the ciphertext').status, WRONG);
  assert.equal(opened('another type after the ciphertext').status, OPENED);
  for (const name of [
    'a passed expiry after the ciphertext',
    'an open limit reached after the ciphertext',
    'another format after the ciphertext',
  ]) {
    assert.notEqual(opened(name).status, OPENED, name);
  }
  for (const name of [
    'a raw line break in the ciphertext',
    'a raw CRLF in the ciphertext',
    'a raw tab in the ciphertext',
    'a bad escape in the ciphertext',
  ]) {
    assert.match(opened(name).status, /^JSON Parse error/, name);
    assert.deepEqual(
      results[name].whole.imported,
      { toasts: ['Uno o più file non sono vault validi.'], records: [] },
      name,
    );
  }
  // The stored copy is not used, nor counted, when the file is no JSON.
  assert.match(opened('a line break in the ciphertext of a stored vault').status, /^JSON Parse error/);
  assert.deepEqual(
    opened('a line break in the ciphertext of a stored vault').stored.map(([, count]) => count),
    [1],
  );
  assert.deepEqual(
    opened('a stored vault and its file').stored.map(([, count]) => count),
    [2],
  );
});

test('runs of one to four backslashes ending at a piece end read alike whole and in pieces', async () => {
  const results = await page.run(
    async (bothRoadsSrc, piece) => {
      const bothRoads = eval(`(${bothRoadsSrc})`);
      const made = await encryptVault(new File(['x'.repeat(600)], 'r.txt', { type: 'text/plain' }), 'road-pass-1');
      const { ciphertext: _, ...head } = made;
      const ciphertext = await made.ciphertext.text();
      const before = JSON.stringify({ ...head, ciphertext: '' }).slice(0, -3);
      // A run of `k` backslashes whose last one is the content's character `end`: pairs
      // (a backslash each), and for an odd run an escape of the character it replaces.
      const withRun = (k, end) => {
        const at = end - k + 1;
        const run = '\\\\'.repeat(k >> 1) + (k % 2 ? `\\u00${ciphertext.charCodeAt(at).toString(16)}` : '');
        return `${before}"${ciphertext.slice(0, at)}${run}${ciphertext.slice(at + (k % 2))}"}`;
      };
      const pieceChars = (piece / 3) * 4;
      const out = {};
      for (let k = 1; k <= 4; k++) {
        // The end of a piece of the ciphertext as it is decoded, and of a piece of the file as it is scanned.
        out[`${k}, ciphertext piece`] = await bothRoads(withRun(k, 2 * pieceChars - 1));
        out[`${k}, file piece`] = await bothRoads(
          withRun(k, Math.ceil((before.length + 8) / piece) * piece - 1 - before.length - 1),
        );
      }
      return out;
    },
    BOTH_ROADS.toString(),
    SMALL_PIECE,
  );
  for (const [name, { whole, pieces }] of Object.entries(results)) assert.deepEqual(pieces, whole, name);
  assert.equal(results['1, ciphertext piece'].whole.opened.status, OPENED);
  assert.equal(results['1, file piece'].whole.opened.status, OPENED);
});

test('the keep limit holds a ciphertext of exactly its length in Base64 characters, made, opened or imported', async () => {
  const results = await page.run(async () => {
    const made = await encryptVault(new File([window.testBytes(200)], 'k.bin'), 'road-pass-1');
    const length = made.ciphertext.length;
    const vaultFile = vaultToJsonBlob(made);
    const out = {};
    for (const [name, keepMaxChars] of [
      ['one under', length - 1],
      ['at', length],
      ['one over', length + 1],
    ]) {
      VAULT_ROAD.keepMaxChars = keepMaxChars;
      await dbClear();
      const created = await keepVaultIfItFits(made);
      await dbClear();
      const opened = await window.testOpenFile(vaultFile, true);
      await dbClear();
      document.getElementById('toastRoot').innerHTML = '';
      await importVaultFiles([new File([vaultFile], 'k.vault')]);
      out[name] = {
        created,
        opened: opened.stored.length,
        imported: (await dbGetAll()).length,
        toasts: window.testToasts(),
      };
    }
    return { out, tooLarge: t('fm.importTooLarge', { file: 'k.vault' }), success: t('fm.importSuccess', { n: 1 }) };
  });
  assert.deepEqual(results.out, {
    'one under': { created: false, opened: 0, imported: 0, toasts: [results.tooLarge] },
    at: { created: true, opened: 1, imported: 1, toasts: [results.success] },
    'one over': { created: true, opened: 1, imported: 1, toasts: [results.success] },
  });
});

test('an import of a vault too large to keep beside a valid one names it and calls no file invalid', async () => {
  const r = await page.run(async () => {
    VAULT_ROAD.keepMaxChars = 400;
    const large = vaultToJsonBlob(await encryptVault(new File([window.testBytes(400)], 'large.bin'), 'road-pass-1'));
    const small = vaultToJsonBlob(await encryptVault(new File([window.testBytes(10)], 'small.bin'), 'road-pass-1'));
    const importing = async (...files) => {
      await dbClear();
      document.getElementById('toastRoot').innerHTML = '';
      await importVaultFiles(files);
      return { toasts: window.testToasts(), stored: (await dbGetAll()).length };
    };
    return {
      // Over the limit once read, and over it by its size before it is read.
      read: await importing(new File([large], 'large.vault'), new File([small], 'small.vault')),
      bySize: await importing(
        new File([large, ' '.repeat(VAULT_HEAD_MAX_BYTES)], 'padded.vault'),
        new File([small], 'small.vault'),
      ),
      withInvalid: await importing(
        new File([large], 'large.vault'),
        new File(['{}'], 'empty.vault'),
        new File([small], 'small.vault'),
      ),
      texts: [
        t('fm.importSuccess', { n: 1 }),
        t('fm.importTooLarge', { file: 'large.vault' }),
        t('fm.importTooLarge', { file: 'padded.vault' }),
        t('fm.importError'),
      ],
    };
  });
  const [success, large, padded, invalid] = r.texts;
  assert.deepEqual(r.read, { toasts: [success, large], stored: 1 });
  assert.deepEqual(r.bySize, { toasts: [success, padded], stored: 1 });
  assert.deepEqual(r.withInvalid, { toasts: [success, large, invalid], stored: 1 });
});
