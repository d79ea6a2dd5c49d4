// The open and the import of a large .vault the host's chooser picked, through the real
// application: the host reads the file once and deciphers it, while JSON.parse says what
// the file means, so every crafted file opens, imports and is refused as one WebCrypto call
// over its whole text does; the plaintext is released only once its tag is verified; a
// kept copy is the text the host verified. Small thresholds, as the page tests lower them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, tempDir, writeTempFile, eventually } from './app.mjs';
import { craftedVaultFiles } from '../fixtures/crafted-vaults.mjs';

// The crafted files' password.
const PASSWORD = 'road-pass-1';
const ONE_SHOT_MAX = 300;
const OPENED = 'Vault aperto correttamente.';
const WRONG = 'Password errata o file corrotto.';
const cacheHome = tempDir('cache');
const outDir = tempDir('out');
let app;

before(async () => {
  app = await startApp({ dataHome: tempDir('data'), env: { XDG_CACHE_HOME: cacheHome } });
  await app.run((oneShot) => {
    VAULT_ROAD.oneShotMaxBytes = oneShot;
    window.testOneShotMax = oneShot;
    // What the host was asked to read and decipher.
    window.testHostCalls = { read: 0, decrypt: 0, feed: 0, cancel: 0 };
    const apis = window.getHostFileApis;
    window.getHostFileApis = () => {
      const host = apis();
      if (!host) return host;
      for (const name of Object.keys(window.testHostCalls)) {
        const call = host.vaultApi[name];
        host.vaultApi[name] = (...args) => {
          window.testHostCalls[name]++;
          return call(...args);
        };
      }
      return host;
    };
    // Opens the picked vault with the keep box as given; the keep after the success included.
    window.testOpenPicked = async (password, keep) => {
      document.getElementById('unlockPassword').value = password;
      document.getElementById('openSaveToFileManager').checked = keep;
      document.getElementById('openPreview').textContent = 'before';
      document.getElementById('toastRoot').innerHTML = '';
      await openVault();
      await window.testWaitFor(window.testProgressHidden);
      await keepQueue;
      return {
        status: document.getElementById('openStatus').textContent,
        preview: document.getElementById('openPreview').textContent,
        offered: !document.getElementById('downloadOpenBtn').disabled,
        stored: (await dbGetAll()).map((r) => [r.id, r.openCount]),
      };
    };
    // What the import of the files picked into the file manager's input stored, once it ended
    // (it empties the input).
    window.testImported = async () => {
      await window.testWaitFor(() => document.getElementById('fmImportInput').files.length === 0);
      await keepQueue;
      const records = await dbGetAll();
      const texts = await Promise.all(records.map((r) => VaultCiphertext.of(r.ciphertext).text()));
      return {
        toasts: window.testToasts(),
        records: records.map(({ savedAt, ciphertext, ...kept }, i) => ({ ...kept, ciphertext: texts[i] })),
      };
    };
  }, ONE_SHOT_MAX);
});
after(() => app?.close());

// One road: the host's (the limit as lowered) or one WebCrypto call over the whole text.
async function openAndImport(file, storedCopy, road) {
  await app.run(
    async (whole, storedCopy) => {
      VAULT_ROAD.oneShotMaxBytes = whole ? Number.MAX_SAFE_INTEGER : window.testOneShotMax;
      await dbClear();
      if (storedCopy) await dbPut(storedCopy);
    },
    road === 'whole',
    storedCopy ?? null,
  );
  await app.pickHostFiles('vaultInput', file);
  const opened = await app.run((password) => window.testOpenPicked(password, true), PASSWORD);
  await app.run(async () => {
    await dbClear();
    document.getElementById('toastRoot').innerHTML = '';
  });
  await app.pickHostFiles('fmImportInput', file);
  const imported = await app.run(async () => {
    const imported = await window.testImported();
    VAULT_ROAD.oneShotMaxBytes = window.testOneShotMax;
    await dbClear();
    return imported;
  });
  return { opened, imported };
}

test('crafted vault files open, import and are refused through the host as read whole', async () => {
  const cases = await app.run(async (buildSrc) => {
    const cases = await eval(`(${buildSrc})`)();
    const [good] = cases['the vault as made'];
    const { ciphertext, ...head } = JSON.parse(good);
    return {
      ...cases,
      'not JSON': ['this is not json, only long enough to pass the limit '.repeat(8)],
      'cut in the ciphertext': [good.slice(0, good.length - 20)],
      'garbage after the object': [`${good} x`],
      'a second value after the object': [`${good}{}`],
      'ciphertext a number': [JSON.stringify({ ...head, extra: 'x'.repeat(400), ciphertext: 42 })],
      'an empty ciphertext': [JSON.stringify({ ...head, extra: 'x'.repeat(400), ciphertext: '' })],
      'ciphertext not Base64': [
        good.replace(`"ciphertext":"${ciphertext.slice(0, 9)}`, `"ciphertext":"${ciphertext.slice(0, 8)}#`),
      ],
      // Written in UTF-16 with its byte-order mark, below.
      'UTF-16LE with a byte-order mark': [good, undefined, 'utf16le'],
      'UTF-16BE with a byte-order mark': [good, undefined, 'utf16be'],
    };
  }, craftedVaultFiles.toString());
  const encoded = (text, encoding) => {
    if (!encoding) return Buffer.from(text);
    const little = Buffer.from(`\ufeff${text}`, 'utf16le');
    return encoding === 'utf16le' ? little : little.swap16();
  };
  const dir = tempDir('crafted');
  for (const [i, [name, [text, storedCopy, encoding]]] of Object.entries(cases).entries()) {
    assert.ok(Buffer.byteLength(text) > ONE_SHOT_MAX, name);
    const file = path.join(dir, `crafted-${i}.vault`);
    fs.writeFileSync(file, encoded(text, encoding));
    const calls = await app.run(() => window.testHostCalls.read);
    const host = await openAndImport(file, storedCopy ?? null, 'host');
    // A file in UTF-16 is left to the page's own reading.
    const reads = encoding ? 0 : 2;
    assert.equal(await app.run(() => window.testHostCalls.read), calls + reads, `${name}: the host read it`);
    const whole = await openAndImport(file, storedCopy, 'whole');
    assert.deepEqual(host, whole, name);
    if (name === 'the vault as made') assert.equal(host.opened.status, OPENED);
    if (name === 'a raw line break in the ciphertext') assert.match(host.opened.status, /^JSON Parse error/);
    if (name === 'ciphertext not Base64') assert.equal(host.opened.status, WRONG);
    if (name === 'an empty ciphertext') assert.deepEqual(host.imported.records, []);
    if (['an IV of 129 bytes', 'an IV of 300 bytes, stored', 'UTF-16LE with a byte-order mark'].includes(name))
      assert.equal(host.opened.status, OPENED, name);
    if (name === 'characters other than ASCII in the ciphertext') assert.deepEqual(host.imported.records, []);
  }
});

// A vault of `size` random bytes made by the page's own road, written to disk.
async function largeVault(name, size) {
  const plaintext = crypto.randomBytes(size);
  const text = await app.run(
    async (bytes, name, password) => {
      const record = await encryptVault(new File([new Uint8Array(bytes)], name), password);
      return vaultToJsonBlob(record).text();
    },
    [...plaintext],
    name,
    PASSWORD,
  );
  return { plaintext, file: writeTempFile(`${name}.vault`, text), text };
}

async function saveOpenedTo(target) {
  app.dialogs.answerNext(target);
  await app.run(() => {
    document.getElementById('toastRoot').innerHTML = '';
  });
  await app.run(() => document.getElementById('downloadOpenBtn').click());
  return eventually(app, () =>
    window.testToasts().find((t) => t.startsWith('File salvato') || t.startsWith('Salvataggio')),
  );
}

test('a large vault opens on the host: saved byte for byte, kept as the host verified it, and a wrong password releases nothing', async () => {
  const { plaintext, file, text } = await largeVault('large.bin', 20000);
  await app.run(() => dbClear());
  await app.pickHostFiles('vaultInput', file);
  const wrong = await app.run(() => window.testOpenPicked('not the password', true));
  assert.equal(wrong.status, WRONG);
  assert.equal(wrong.offered, false);
  assert.deepEqual(wrong.stored, []);

  const decrypts = await app.run(() => window.testHostCalls.decrypt);
  const opened = await app.run((password) => window.testOpenPicked(password, true), PASSWORD);
  assert.equal(opened.status, OPENED);
  assert.equal(opened.offered, true);
  assert.equal(await app.run(() => window.testHostCalls.decrypt), decrypts + 1);
  const id = JSON.parse(text).id;
  assert.deepEqual(opened.stored, [[id, 1]]);
  // The file changed after the open: the kept copy is still the text that was verified.
  fs.writeFileSync(file, text.replace(/"ciphertext":"./, '"ciphertext":"A'));
  const kept = await app.run(async (id) => VaultCiphertext.of((await dbGet(id)).ciphertext).text(), id);
  assert.equal(kept, JSON.parse(text).ciphertext);

  const target = path.join(outDir, 'large.bin');
  fs.writeFileSync(target, 'old');
  fs.chmodSync(target, 0o600);
  assert.equal(await saveOpenedTo(target), `File salvato in: ${target}`);
  assert.deepEqual(fs.readFileSync(target), plaintext);
  assert.equal(fs.statSync(target).mode & 0o777, 0o600);
});

test('a vault changed after its pick, three opens at once, and what the host holds after them', async () => {
  const { file } = await largeVault('changing.bin', 5000);
  await app.pickHostFiles('vaultInput', file);
  fs.appendFileSync(file, ' ');
  fs.utimesSync(file, new Date(), new Date(Date.now() + 5000));
  const changed = await app.run((password) => window.testOpenPicked(password, false), PASSWORD);
  assert.match(changed.status, /changed after it was picked: pick it again\.$/);
  assert.equal(changed.offered, false);

  await app.run(() => {
    window.testPicked = [];
  });
  for (const name of ['one.bin', 'two.bin', 'three.bin']) {
    await app.pickHostFiles('vaultInput', (await largeVault(name, 4000)).file);
    await app.run(() => window.testPicked.push(document.getElementById('vaultInput').files[0]));
  }
  const opened = await app.run(async (password) => {
    const files = window.testPicked;
    const parsed = await Promise.all(files.map((file) => readVaultFileOnHost(file)));
    const decrypted = await Promise.all(parsed.map((record) => decryptVault(record, password)));
    const sizes = decrypted.map((d) => d.blob.size);
    for (const d of decrypted) d.blob.release();
    for (const record of parsed) record.ciphertext.release();
    return sizes;
  }, PASSWORD);
  assert.deepEqual(opened, [4000, 4000, 4000]);
  // Nothing the host staged has a name in its folder, which the engine's caches share (the
  // host's own files there are hidden ones).
  const staged = path.join(cacheHome, 'app.drevanto.desktop');
  assert.deepEqual(
    fs.readdirSync(staged).filter((name) => name.startsWith('.')),
    [],
  );
});

test('a vault changed at any offset of its ciphertext or tag gives the wrong-password message and releases nothing', async () => {
  const { text } = await largeVault('changed.bin', 3000);
  const record = JSON.parse(text);
  const sealed = Buffer.from(record.ciphertext, 'base64');
  const tagStart = sealed.length - 16;
  const offsets = {
    first: 0,
    middle: Math.floor(tagStart / 2),
    'last ciphertext byte': tagStart - 1,
    'inside the tag': tagStart + 5,
    'last tag byte': sealed.length - 1,
  };
  await app.run(() => dbClear());
  for (const [name, offset] of Object.entries(offsets)) {
    const changed = Buffer.from(sealed);
    changed[offset] ^= 0x40;
    const file = writeTempFile(
      `changed-${offset}.vault`,
      JSON.stringify({ ...record, ciphertext: changed.toString('base64') }),
    );
    const decrypts = await app.run(() => window.testHostCalls.decrypt);
    await app.pickHostFiles('vaultInput', file);
    const r = await app.run((password) => window.testOpenPicked(password, true), PASSWORD);
    assert.equal(await app.run(() => window.testHostCalls.decrypt), decrypts + 1, `${name}: the host deciphered it`);
    assert.deepEqual(
      { status: r.status, preview: r.preview, offered: r.offered, stored: r.stored },
      { status: WRONG, preview: 'before', offered: false, stored: [] },
      name,
    );
  }
});

// Runs `work` in the page with the keep limit at `keepMaxChars`, then puts it back.
function withKeepLimit(keepMaxChars, work, ...args) {
  return app.run(
    async (keepMaxChars, workSrc, ...args) => {
      const saved = VAULT_ROAD.keepMaxChars;
      VAULT_ROAD.keepMaxChars = keepMaxChars;
      try {
        return await eval(`(${workSrc})`)(...args);
      } finally {
        VAULT_ROAD.keepMaxChars = saved;
      }
    },
    keepMaxChars,
    work.toString(),
    ...args,
  );
}

test('the keep limit holds a ciphertext of exactly its length in Base64 characters, made, opened or imported on the host', async () => {
  const plaintext = crypto.randomBytes(2000);
  const source = writeTempFile('k.bin', plaintext);
  const { file, text } = await largeVault('k.bin', 2000);
  const length = JSON.parse(text).ciphertext.length;
  const out = {};
  for (const [name, keepMaxChars] of [
    ['one under', length - 1],
    ['at', length],
    ['one over', length + 1],
  ]) {
    await app.run(() => dbClear());
    await app.pickHostFiles('fileInput', source);
    const created = await withKeepLimit(
      keepMaxChars,
      async (password) => {
        document.getElementById('password').value = password;
        document.getElementById('confirmPassword').value = password;
        document.getElementById('saveToFileManager').checked = true;
        await createVault();
        await keepQueue;
        const { id } = lastVaultRecap.vault;
        return {
          onHost: currentVaultBlob instanceof HostStagedFile,
          kept: (await dbGetRecord(id)) !== null,
        };
      },
      PASSWORD,
    );
    await app.run(() => dbClear());
    await app.pickHostFiles('vaultInput', file);
    const opened = await withKeepLimit(keepMaxChars, (password) => window.testOpenPicked(password, true), PASSWORD);
    await app.run(async () => {
      await dbClear();
      document.getElementById('toastRoot').innerHTML = '';
    });
    await app.run((limit) => {
      window.testSavedLimit = VAULT_ROAD.keepMaxChars;
      VAULT_ROAD.keepMaxChars = limit;
    }, keepMaxChars);
    await app.pickHostFiles('fmImportInput', file);
    const imported = await app.run(async () => {
      try {
        return await window.testImported();
      } finally {
        VAULT_ROAD.keepMaxChars = window.testSavedLimit;
      }
    });
    out[name] = {
      created,
      opened: opened.stored.length,
      openNote: opened.status !== OPENED,
      imported: imported.records.length,
      toasts: imported.toasts,
    };
  }
  const texts = await app.run(() => [t('fm.importTooLarge', { file: 'k.bin.vault' }), t('fm.importSuccess', { n: 1 })]);
  const [tooLarge, success] = texts;
  assert.deepEqual(out, {
    'one under': { created: { onHost: true, kept: false }, opened: 0, openNote: true, imported: 0, toasts: [tooLarge] },
    at: { created: { onHost: true, kept: true }, opened: 1, openNote: false, imported: 1, toasts: [success] },
    'one over': { created: { onHost: true, kept: true }, opened: 1, openNote: false, imported: 1, toasts: [success] },
  });
});

test('an import of a vault too large to keep beside a valid one names it and calls no file invalid', async () => {
  const large = (await largeVault('large.bin', 2000)).text;
  const small = (await largeVault('small.bin', 10)).text;
  const dir = tempDir('import');
  const write = (name, text) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, text);
    return file;
  };
  const headMax = await app.run(() => VAULT_HEAD_MAX_BYTES);
  const files = {
    large: write('large.vault', large),
    small: write('small.vault', small),
    // Over the limit by its size before it is read.
    padded: write('padded.vault', large + ' '.repeat(headMax)),
    empty: write('empty.vault', '{}'),
  };
  const importing = async (...names) => {
    await app.run(async () => {
      await dbClear();
      document.getElementById('toastRoot').innerHTML = '';
      window.testSavedLimit = VAULT_ROAD.keepMaxChars;
      VAULT_ROAD.keepMaxChars = 400;
    });
    await app.pickHostFiles('fmImportInput', ...names.map((name) => files[name]));
    const { toasts, records } = await app.run(async () => {
      try {
        return await window.testImported();
      } finally {
        VAULT_ROAD.keepMaxChars = window.testSavedLimit;
      }
    });
    return { toasts, stored: records.length };
  };
  const texts = await app.run(() => [
    t('fm.importSuccess', { n: 1 }),
    t('fm.importTooLarge', { file: 'large.vault' }),
    t('fm.importTooLarge', { file: 'padded.vault' }),
    t('fm.importError'),
  ]);
  const [success, tooLarge, padded, invalid] = texts;
  assert.deepEqual(await importing('large', 'small'), { toasts: [success, tooLarge], stored: 1 });
  assert.deepEqual(await importing('padded', 'small'), { toasts: [success, padded], stored: 1 });
  assert.deepEqual(await importing('large', 'empty', 'small'), { toasts: [success, tooLarge, invalid], stored: 1 });
});

// The card's unlock dialog, confirmed with `password`: its error line, or the toast of the save.
async function unlockCard(id, password, target) {
  if (target) app.dialogs.answerNext(target);
  return app.run(
    async (id, password) => {
      document.getElementById('toastRoot').innerHTML = '';
      fmUnlockFlow(id);
      await window.testWaitFor(() => document.getElementById('modalPasswordInput'));
      document.getElementById('modalPasswordInput').value = password;
      document.getElementById('modalConfirmBtn').click();
      const error = document.getElementById('modalPasswordError');
      await window.testWaitFor(
        () =>
          !error.classList.contains('is-hidden') ||
          window.testToasts().some((t) => t.startsWith('File salvato') || t.startsWith('Salvataggio')),
      );
      const shown = error.classList.contains('is-hidden') ? null : error.textContent;
      document.querySelector('#modalRoot [data-role="cancel"], #modalCancelBtn')?.click();
      return { error: shown, toasts: window.testToasts() };
    },
    id,
    password,
  );
}

test('a large kept vault opens from its card through the host, fed its stored pieces; a small one and a wrong password as before', async () => {
  const { plaintext, file, text } = await largeVault('kept.bin', 20000);
  const id = JSON.parse(text).id;
  await app.run(() => dbClear());
  await app.pickHostFiles('vaultInput', file);
  assert.equal((await app.run((password) => window.testOpenPicked(password, true), PASSWORD)).status, OPENED);
  fs.rmSync(file); // the card reads the store alone
  const calls = () => app.run(() => ({ ...window.testHostCalls }));

  const before = await calls();
  const wrong = await unlockCard(id, 'not the password');
  assert.equal(wrong.error, WRONG);
  const target = path.join(outDir, 'kept.bin');
  const saved = await unlockCard(id, PASSWORD, target);
  assert.equal(saved.error, null);
  assert.ok(saved.toasts.includes(`File salvato in: ${target}`), saved.toasts.join(' | '));
  assert.deepEqual(fs.readFileSync(target), plaintext);
  const after = await calls();
  assert.equal(after.decrypt, before.decrypt + 2); // both tries on the host
  assert.ok(after.feed - before.feed >= 4); // each try: the stored pieces, then their end
  assert.equal(await app.run((id) => dbGetRecord(id).then((r) => r.openCount), id), 2);

  // At or below the limit, one WebCrypto call, as before.
  const small = await largeVault('small.bin', 100);
  await app.pickHostFiles('vaultInput', small.file);
  assert.equal((await app.run((password) => window.testOpenPicked(password, true), PASSWORD)).status, OPENED);
  const smallTarget = path.join(outDir, 'small.bin');
  const beforeSmall = await calls();
  assert.equal((await unlockCard(JSON.parse(small.text).id, PASSWORD, smallTarget)).error, null);
  assert.deepEqual(fs.readFileSync(smallTarget), small.plaintext);
  assert.equal((await calls()).decrypt, beforeSmall.decrypt);
});
