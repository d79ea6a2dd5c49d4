// The host road of a large file through the real application: a file the host's chooser
// picked is encrypted by the host into the same .vault, byte for byte, that the page's one
// WebCrypto call makes for the same key, IV and fields; its bar follows the host; the page's copy
// of the key is wiped; a vault to be kept is kept from the host's file; a file the host
// did not pick stays on the page's road; a changed pick and a failed save say why. Small thresholds, as the page
// tests lower them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, tempDir, writeTempFile, typeInto, click, waitForButtonIdle, eventually } from './app.mjs';

const PASSWORD = 'Host-road-pass-3';
const ONE_SHOT_MAX = 1000;
// Sizes around multiples of this: whole Base64 groups and AES blocks.
const STEP = 480;
const outDir = tempDir('out');
let app;
const base64Length = (bytes) => Math.ceil(bytes / 3) * 4;

before(async () => {
  app = await startApp({ dataHome: tempDir('data') });
  await app.run((oneShot) => {
    VAULT_ROAD.oneShotMaxBytes = oneShot;
    document.getElementById('saveToFileManager').checked = false;
    // The same salt, IV, id and time on every road: a seeded generator, a fixed id, a fixed clock.
    const RealDate = Date;
    window.testSameSecrets = (seed) => {
      let state = seed >>> 0;
      crypto.getRandomValues = (array) => {
        const bytes = new Uint8Array(array.buffer, array.byteOffset, array.byteLength);
        for (let i = 0; i < bytes.length; i++) {
          state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
          bytes[i] = state >>> 24;
        }
        return array;
      };
      crypto.randomUUID = () => `00000000-0000-4000-8000-${String(seed).padStart(12, '0')}`;
      const time = RealDate.UTC(2030, 0, 2, 3, 4, 5, 678);
      window.Date = class extends RealDate {
        constructor(...args) {
          if (args.length) super(...args);
          else super(time);
        }
        static now() {
          return time;
        }
      };
    };
    window.testRealSecrets = () => {
      delete crypto.getRandomValues;
      delete crypto.randomUUID;
      window.Date = RealDate;
    };
    // What each host create was handed, and the bar's widths.
    window.testHostCreates = [];
    const apis = window.getHostFileApis;
    window.getHostFileApis = () => {
      const host = apis();
      if (!host) return host;
      const create = host.vaultApi.create;
      host.vaultApi.create = (key, args) => {
        window.testHostCreates.push({ key, args });
        return create(key, args);
      };
      return host;
    };
    window.testBarWidths = [];
    new MutationObserver(() =>
      window.testBarWidths.push(document.getElementById('createProgressBar').style.width),
    ).observe(document.getElementById('createProgressBar'), { attributes: true });
  }, ONE_SHOT_MAX);
  await typeInto(app, 'password', PASSWORD);
  await typeInto(app, 'confirmPassword', PASSWORD);
});
after(() => app?.close());

async function createNow() {
  await app.run(() => {
    window.testBarWidths = [];
    document.getElementById('toastRoot').innerHTML = '';
  });
  await click(app, '#createVaultBtn');
  await waitForButtonIdle(app, 'createVaultBtn');
  return app.run(() => ({
    status: document.getElementById('createStatus').textContent,
    onHost: currentVaultBlob instanceof HostStagedFile,
    creates: window.testHostCreates.length,
  }));
}

async function saveTo(target) {
  app.dialogs.answerNext(target);
  await click(app, '#downloadVaultBtn');
  await waitForButtonIdle(app, 'downloadVaultBtn');
  return eventually(app, () =>
    window.testToasts().find((t) => t.startsWith('File salvato') || t.startsWith('Salvataggio')),
  );
}

// The page's own road (one WebCrypto call, the limit raised) for the picked file, with the
// same secrets: its .vault text.
async function pageRoadText(seed, keyLength) {
  return app.run(
    async (seed, keyLength, limit) => {
      VAULT_ROAD.oneShotMaxBytes = Number.MAX_SAFE_INTEGER;
      window.testSameSecrets(seed);
      try {
        const file = document.getElementById('fileInput').files[0];
        return await vaultToJsonBlob(await encryptVault(file, 'Host-road-pass-3', { keyLength })).text();
      } finally {
        window.testRealSecrets();
        VAULT_ROAD.oneShotMaxBytes = limit;
      }
    },
    seed,
    keyLength,
    ONE_SHOT_MAX,
  );
}

test('the host makes the .vault byte for byte as one WebCrypto call does, at every size around the limits', async () => {
  const sizes = [
    ONE_SHOT_MAX + 1,
    ONE_SHOT_MAX + 2,
    ONE_SHOT_MAX + 3,
    3 * STEP - 1,
    3 * STEP,
    3 * STEP + 1,
    6 * STEP + 17,
  ];
  for (const [i, size] of sizes.entries()) {
    const keyLength = [128, 192, 256][i % 3];
    const file = writeTempFile(`sized ${size}.bin`, crypto.randomBytes(size));
    await app.pickHostFiles('fileInput', file);
    await app.run((level) => updateSecurityLevel(level), i % 3);
    await app.run((seed) => window.testSameSecrets(seed), size);
    const made = await createNow();
    await app.run(() => window.testRealSecrets());
    assert.equal(made.status, 'Vault creato con successo.', `${size}`);
    assert.equal(made.onHost, true, `${size}`);

    const target = path.join(outDir, `sized ${size}.vault`);
    assert.equal(await saveTo(target), `File salvato in: ${target}`);
    const saved = fs.readFileSync(target, 'latin1');
    assert.equal(JSON.parse(saved).keyLength, keyLength, `${size}`);
    assert.equal(saved, await pageRoadText(size, keyLength), `${size}: one WebCrypto call`);
  }
  assert.deepEqual(fs.readdirSync(outDir).sort(), sizes.map((s) => `sized ${s}.vault`).sort());
});

test("the bar follows the host's progress and the page's key is wiped once handed over", async () => {
  // Three of the host's chunks.
  const file = writeTempFile('large.bin', crypto.randomBytes(7 * 1024 * 1024));
  await app.pickHostFiles('fileInput', file);
  await app.run(() => updateSecurityLevel(2));
  const made = await createNow();
  assert.equal(made.status, 'Vault creato con successo.');
  assert.equal(made.onHost, true);
  const seen = await app.run(() => {
    const { key, args } = window.testHostCreates.at(-1);
    return { key: [...key], args, widths: window.testBarWidths.map((w) => parseFloat(w)) };
  });
  assert.deepEqual(seen.key, new Array(32).fill(0));
  assert.deepEqual(seen.args.file.name, 'large.bin');
  assert.ok(
    seen.widths.some((w) => w > 55 && w < 85),
    `the bar moved with the host: ${seen.widths}`,
  );
  const target = path.join(tempDir('large'), 'large.vault');
  assert.equal(await saveTo(target), `File salvato in: ${target}`);
  assert.equal(
    fs.statSync(target).size,
    Math.ceil((7 * 1024 * 1024 + 16) / 3) * 4 +
      JSON.stringify(await app.run(() => ({ ...lastVaultRecap.vault, ciphertext: '' }))).length,
  );
});

test("a file the host did not pick takes the page's road", async () => {
  const creates = await app.run(() => window.testHostCreates.length);
  // Put into the input by a script's hand, as a drop inside the page would: no host pick.
  await app.pickFiles('fileInput', writeTempFile('not picked.bin', crypto.randomBytes(3000)));
  const made = await createNow();
  assert.equal(made.status, 'Vault creato con successo.');
  assert.equal(made.onHost, false);
  assert.equal(made.creates, creates);
});

test("a vault to be kept is kept after the success with the host's Base64, each run read from the host once as the store takes it; one too large is not", async () => {
  const plaintext = crypto.randomBytes(3 * STEP + 5);
  await app.pickHostFiles('fileInput', writeTempFile('kept.bin', plaintext));
  await app.run(() => {
    document.getElementById('saveToFileManager').checked = true;
    // Each run of Base64 asked of the host, with the pieces of the vault in the store by then.
    window.testHostTexts = [];
    const piecesStored = (id) =>
      openDB().then(
        (db) =>
          new Promise((resolve) => {
            const keys = IDBKeyRange.bound([id], [id, []]);
            db.transaction('ciphertexts').objectStore('ciphertexts').count(keys).onsuccess = (e) =>
              resolve(e.target.result);
          }),
      );
    const apis = window.getHostFileApis;
    window.getHostFileApis = () => {
      const host = apis();
      const text = host.vaultApi.text;
      host.vaultApi.text = async (job, from, length) => {
        window.testHostTexts.push([from, length, await piecesStored(lastVaultRecap.vault.id)]);
        return text(job, from, length);
      };
      return host;
    };
  });
  try {
    const made = await createNow();
    assert.equal(made.status, 'Vault creato con successo.');
    assert.equal(made.onHost, true);
    const id = await app.run(() => lastVaultRecap.vault.id);
    const stored = await eventually(app, async (id) => (await dbGetRecord(id)) && dbGet(id), id);
    const target = path.join(outDir, 'kept.vault');
    assert.equal(await saveTo(target), `File salvato in: ${target}`);
    const saved = JSON.parse(fs.readFileSync(target, 'latin1'));
    assert.equal(
      await app.run(async (id) => VaultCiphertext.of((await dbGet(id)).ciphertext).text(), id),
      saved.ciphertext,
    );
    assert.deepEqual(
      Object.keys(stored)
        .filter((k) => !['displayName', 'savedAt'].includes(k))
        .sort(),
      Object.keys(saved).sort(),
    );
    assert.deepEqual(await app.run(() => window.testHostTexts), [[0, saved.ciphertext.length, 0]]);
    const opened = await app.run(
      async (id, password) => [
        ...new Uint8Array(await (await decryptVault(await dbGet(id), password)).blob.arrayBuffer()),
      ],
      id,
      PASSWORD,
    );
    assert.deepEqual(Buffer.from(opened), plaintext);

    // Two creates while an earlier keep holds the queue: the second drops the first's staged
    // file, and both are still kept whole.
    await app.run(() => {
      keepQueue = new Promise((resolve) => {
        window.testLetKeepsGo = resolve;
      });
    });
    const ids = [];
    for (const name of ['first.bin', 'second.bin']) {
      await app.pickHostFiles('fileInput', writeTempFile(name, crypto.randomBytes(3 * ONE_SHOT_MAX)));
      assert.equal((await createNow()).onHost, true);
      ids.push(await app.run(() => lastVaultRecap.vault.id));
    }
    await app.run(() => window.testLetKeepsGo(true));
    const kept = await eventually(
      app,
      async (ids) => {
        const records = await Promise.all(ids.map((id) => dbGet(id)));
        if (records.some((r) => !r)) return null;
        return Promise.all(records.map((r) => VaultCiphertext.of(r.ciphertext).text()));
      },
      ids,
    );
    assert.deepEqual(
      kept.map((text) => text.length),
      [base64Length(3 * ONE_SHOT_MAX + 16), base64Length(3 * ONE_SHOT_MAX + 16)],
    );
    assert.deepEqual(await app.run(() => window.testToasts().filter((t) => t.startsWith('Conservazione'))), []);

    // Runs of Base64 one after another, each asked of the host once the one before is in the
    // store.
    const MiB = 1048576;
    const inRuns = crypto.randomBytes(8 * MiB);
    await app.pickHostFiles('fileInput', writeTempFile('runs.bin', inRuns));
    await app.run(() => {
      window.testHostTexts = [];
    });
    assert.equal((await createNow()).onHost, true);
    assert.equal(await app.run(() => keepQueue), true);
    const runs = await app.run(() => window.testHostTexts);
    const run = runs[0][1];
    assert.ok(runs.length > 1, JSON.stringify(runs));
    assert.deepEqual(
      runs,
      runs.map((_, n) => [n * run, Math.min(run, base64Length(8 * MiB + 16) - n * run), n]),
    );
    assert.equal(runs.at(-1)[0] + runs.at(-1)[1], base64Length(8 * MiB + 16));
    const openedDigest = await app.run(async (password) => {
      const { blob } = await decryptVault(await dbGet(lastVaultRecap.vault.id), password);
      const digest = await crypto.subtle.digest('SHA-256', await blob.arrayBuffer());
      return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
    }, PASSWORD);
    assert.equal(openedDigest, crypto.createHash('sha256').update(inRuns).digest('hex'));

    // Past the keep limit the vault is made and offered, and said too large to keep.
    await app.run(() => {
      VAULT_ROAD.keepMaxChars = 100;
    });
    const large = await createNow();
    assert.equal(large.onHost, true);
    assert.match(large.status, /^Vault creato con successo\. /);
    assert.equal(await app.run(async () => (await dbGetRecord(lastVaultRecap.vault.id)) ?? null), null);
  } finally {
    await app.run(() => {
      document.getElementById('saveToFileManager').checked = false;
      VAULT_ROAD.keepMaxChars = 768 * 1048576;
    });
  }
});

test('an open of a vault whose keep is still queued waits for it and counts against the one stored copy', async () => {
  const plaintext = crypto.randomBytes(3 * ONE_SHOT_MAX);
  await app.pickHostFiles('fileInput', writeTempFile('twice.bin', plaintext));
  await app.run(() => {
    document.getElementById('saveToFileManager').checked = true;
    keepQueue = new Promise((resolve) => {
      window.testLetKeepsGo = resolve;
    });
  });
  try {
    assert.equal((await createNow()).onHost, true);
    const id = await app.run(() => lastVaultRecap.vault.id);
    const target = path.join(outDir, 'twice.vault');
    assert.equal(await saveTo(target), `File salvato in: ${target}`);
    await app.pickHostFiles('vaultInput', target);
    await app.run((password) => {
      document.getElementById('unlockPassword').value = password;
      document.getElementById('openSaveToFileManager').checked = true;
      window.testOpening = openVault();
    }, PASSWORD);
    // The open waits for the create's keep, which waits for the queue.
    await app.run(() => window.testLetKeepsGo(true));
    const opened = await app.run(async (id) => {
      await window.testOpening;
      await keepQueue;
      const pieces = await openDB().then(
        (db) =>
          new Promise((resolve) => {
            db
              .transaction('ciphertexts')
              .objectStore('ciphertexts')
              .count(IDBKeyRange.bound([id], [id, []])).onsuccess = (e) => resolve(e.target.result);
          }),
      );
      const records = (await dbGetAll()).filter((r) => r.id === id);
      return {
        status: document.getElementById('openStatus').textContent,
        counts: records.map((r) => r.openCount),
        pieces,
        text: await VaultCiphertext.of(records[0].ciphertext).text(),
      };
    }, id);
    assert.equal(opened.status, 'Vault aperto correttamente.');
    assert.deepEqual(opened.counts, [1]);
    assert.equal(opened.pieces, 1); // kept once
    assert.equal(opened.text, JSON.parse(fs.readFileSync(target, 'latin1')).ciphertext);
  } finally {
    await app.run(() => {
      document.getElementById('saveToFileManager').checked = false;
      document.getElementById('openSaveToFileManager').checked = false;
    });
  }
});

test('a save onto another file system copies the staged file whole', async (t) => {
  // The staged file lives in the cache folder on the disk; /dev/shm is memory.
  if (!fs.existsSync('/dev/shm') || fs.statSync('/dev/shm').dev === fs.statSync(os.tmpdir()).dev) {
    t.skip('no second file system here');
    return;
  }
  const plaintext = crypto.randomBytes(7 * 1024 * 1024);
  await app.pickHostFiles('fileInput', writeTempFile('copied.bin', plaintext));
  const made = await createNow();
  assert.equal(made.onHost, true);
  const target = path.join(fs.mkdtempSync('/dev/shm/drevanto-e2e-'), 'copied.vault');
  try {
    assert.equal(await saveTo(target), `File salvato in: ${target}`);
    const saved = fs.readFileSync(target, 'latin1');
    const { vault } = await app.run(() => lastVaultRecap);
    assert.equal(JSON.parse(saved).id, vault.id);
    assert.equal(saved.length, fs.statSync(target).size);
    assert.equal(JSON.parse(saved).ciphertext.length, Math.ceil((plaintext.length + 16) / 3) * 4);
  } finally {
    fs.rmSync(path.dirname(target), { recursive: true, force: true });
  }
});

test('a pick changed since it was picked, and a save into a missing folder, say why and offer or write nothing', async () => {
  const file = writeTempFile('changing.bin', crypto.randomBytes(5000));
  await app.pickHostFiles('fileInput', file);
  fs.appendFileSync(file, 'more');
  fs.utimesSync(file, new Date(), new Date(Date.now() + 5000));
  const made = await createNow();
  assert.equal(made.status, 'The file changing.bin changed after it was picked: pick it again.');
  assert.equal(await app.run(() => document.getElementById('downloadVaultBtn').disabled), true);

  await app.pickHostFiles('fileInput', file);
  assert.equal((await createNow()).onHost, true);
  const missing = path.join(tempDir('gone'), 'missing', 'changing.vault');
  const said = await saveTo(missing);
  assert.match(said, /^Salvataggio non riuscito: /);
  assert.ok(said.includes('No such file or directory'), said);
  assert.equal(fs.existsSync(path.dirname(missing)), false);
});
