import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, root } from './harness.mjs';

let page;
before(async () => {
  page = await openPage();
});
after(() => page?.close());

// Made once by encryptVault and kept: old vaults must keep opening.
const FIXTURE = path.join(root, 'tests/fixtures/known-password.vault');
const FIXTURE_PASSWORD = 'cavallo corretto · batteria';
const FIXTURE_PLAINTEXT = 'Contenuto di prova: àèìòù — 🔒\nseconda riga\n';

// Same pseudo-random bytes in node and in the page.
function patternBytes(length) {
  const bytes = new Uint8Array(length);
  let x = 12345;
  for (let i = 0; i < length; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    bytes[i] = x >>> 24;
  }
  return bytes;
}

test('Base64 encoding equals the one-piece encoding at every piece boundary, natively and without native Base64', async () => {
  const lengths = [0, 1, 2, 3, 4, 5, 32767, 32768, 32769, 98303, 98304, 98305, 2 * 98304 + 1, 300000];
  const got = await page.run((lengths, patternSrc) => {
    const pattern = eval(`(${patternSrc})`);
    const encodeAll = () => lengths.map((n) => arrayBufferToBase64(pattern(n).buffer));
    const native = encodeAll();
    const view = arrayBufferToBase64(new Uint8Array(pattern(10).buffer, 3, 5));
    const toBase64 = Object.getOwnPropertyDescriptor(Uint8Array.prototype, 'toBase64');
    delete Uint8Array.prototype.toBase64;
    try {
      return { native, portable: encodeAll(), view };
    } finally {
      Object.defineProperty(Uint8Array.prototype, 'toBase64', toBase64);
    }
  }, lengths, patternBytes.toString());
  const expected = lengths.map((n) => Buffer.from(patternBytes(n)).toString('base64'));
  assert.deepEqual(got.native, expected);
  assert.deepEqual(got.portable, expected);
  assert.equal(got.view, Buffer.from(patternBytes(10).subarray(3, 8)).toString('base64'));
});

test('Base64 decoding is forgiving about white space and padding and rejects everything else', async () => {
  const accepted = [
    // [text, the bytes as canonical Base64]
    ['', ''],
    ['AQID', 'AQID'],
    ['AQI=', 'AQI='],
    ['AQI', 'AQI='],
    ['AQ==', 'AQ=='],
    ['AQ', 'AQ=='],
    ['AQ\nID\r\nBA==', 'AQIDBA=='],
    [' A Q\tI D\f', 'AQID'],
    ['+/+/', '+/+/'],
    ['AR==', 'AQ=='],
  ];
  const rejected = ['A', 'AQIDB', 'AQ-_', 'AQ_D', 'AQ=', 'AQI==', 'AQ===', 'AQ==AQ==', '=', '%%%%', 'AQ\u00a0D'];
  const texts = [...accepted.map(([text]) => text), ...rejected];
  const got = await page.run((texts) => {
    const attempt = (decode) => texts.map((text) => {
      try {
        return { bytes: arrayBufferToBase64(decode(text)) };
      } catch (e) {
        return { error: e.name, message: e.message };
      }
    });
    return {
      native: attempt(base64ToArrayBuffer),
      portable: attempt(decodeBase64Portable),
    };
  }, texts);
  for (const decoder of ['native', 'portable']) {
    const results = got[decoder];
    accepted.forEach(([text, bytes], i) => assert.deepEqual(results[i], { bytes }, `${decoder} ${JSON.stringify(text)}`));
    rejected.forEach((text, i) => {
      const result = results[accepted.length + i];
      assert.ok(result.error && result.message, `${decoder} rejects ${JSON.stringify(text)}: ${JSON.stringify(result)}`);
    });
  }
});

test('a vault of each key length holds the fields in order and opens to the same bytes', async () => {
  const results = await page.run(async (patternSrc) => {
    const pattern = eval(`(${patternSrc})`);
    const bytes = pattern(70000);
    const out = [];
    for (const options of [{ keyLength: 128 }, { keyLength: 192 }, { keyLength: 256 }, { keyLength: 0 }, {}]) {
      const file = new File([bytes], 'report ☃.bin', { type: 'application/x-test' });
      const before = Date.now();
      const record = await encryptVault(file, 'pässword', options);
      const after = Date.now();
      const opened = await decryptVault(record, 'pässword');
      const created = Date.parse(record.createdAt);
      out.push({
        keys: Object.keys(record),
        fixed: Object.fromEntries(Object.entries(record).filter(([name]) => !['id', 'createdAt', 'salt', 'iv', 'ciphertext'].includes(name))),
        idIsUuid: /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(record.id),
        createdAtForm: /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/.test(record.createdAt) && created >= before && created <= after,
        salt: [record.salt.length, record.salt.endsWith('=='), new Uint8Array(base64ToArrayBuffer(record.salt)).length],
        iv: [record.iv.length, new Uint8Array(base64ToArrayBuffer(record.iv)).length],
        ciphertextBytes: new Uint8Array(base64ToArrayBuffer(record.ciphertext)).length,
        same: opened.fileBytes.length === bytes.length && opened.fileBytes.every((b, i) => b === bytes[i]),
        fileBytesIsBytes: opened.fileBytes instanceof Uint8Array,
        blob: [opened.blob.type, opened.blob.size],
        blobSame: new Uint8Array(await opened.blob.arrayBuffer()).every((b, i) => b === bytes[i]),
      });
    }
    return out;
  }, patternBytes.toString());
  const fieldOrder = ['version', 'format', 'algorithm', 'keyLength', 'id', 'fileName', 'mimeType', 'size', 'createdAt',
    'expiresAt', 'maxOpens', 'openCount', 'salt', 'iv', 'ciphertext'];
  const keyLengths = [128, 192, 256, 256, 256];
  results.forEach((r, i) => {
    assert.deepEqual(r.keys, fieldOrder);
    assert.deepEqual(r.fixed, {
      version: 1, format: 'drevanto-web', algorithm: 'AES-GCM', keyLength: keyLengths[i], fileName: 'report ☃.bin',
      mimeType: 'application/x-test', size: 70000, expiresAt: null, maxOpens: 0, openCount: 0,
    });
    assert.ok(r.idIsUuid && r.createdAtForm);
    assert.deepEqual([r.salt, r.iv, r.ciphertextBytes], [[24, true, 16], [16, 12], 70016]);
    assert.ok(r.same && r.fileBytesIsBytes && r.blobSame);
    assert.deepEqual(r.blob, ['application/x-test', 70000]);
  });
});

test('two encryptions of one file differ everywhere random and both open', async () => {
  const r = await page.run(async () => {
    const file = new File(['same bytes'], 'a.txt', { type: 'text/plain' });
    const [a, b] = [await encryptVault(file, 'pw-123456'), await encryptVault(file, 'pw-123456')];
    const texts = await Promise.all([a, b].map(async (v) => (await decryptVault(v, 'pw-123456')).blob.text()));
    return { differ: ['id', 'salt', 'iv', 'ciphertext'].filter((k) => a[k] !== b[k]), texts };
  });
  assert.deepEqual(r.differ, ['id', 'salt', 'iv', 'ciphertext']);
  assert.deepEqual(r.texts, ['same bytes', 'same bytes']);
});

test('an empty file makes a vault of the tag alone that opens to zero bytes, and the options land in the record', async () => {
  const r = await page.run(async () => {
    const record = await encryptVault(new File([], 'empty'), 'pw-123456', { expiresAt: '2999-01-01T00:00:00.000Z', maxOpens: 5, keyLength: 192 });
    const opened = await decryptVault(record, 'pw-123456');
    const noOptions = await encryptVault(new File([], 'empty'), 'pw-123456', { expiresAt: '' });
    return {
      size: record.size, ciphertext: record.ciphertext.length, opened: opened.fileBytes.length, type: opened.blob.type,
      options: [record.mimeType, record.expiresAt, record.maxOpens, record.keyLength],
      noOptions: [noOptions.expiresAt, noOptions.maxOpens, noOptions.keyLength],
    };
  });
  assert.deepEqual(r, {
    size: 0, ciphertext: 24, opened: 0, type: 'application/octet-stream',
    options: ['application/octet-stream', '2999-01-01T00:00:00.000Z', 5, 192],
    noOptions: [null, 0, 256],
  });
});

test('the id falls back to time and random digits where the engine has no UUIDs', async () => {
  const id = await page.run(async () => {
    const randomUUID = Object.getOwnPropertyDescriptor(Crypto.prototype, 'randomUUID');
    delete Crypto.prototype.randomUUID;
    try {
      return (await encryptVault(new File(['x'], 'x'), 'pw-123456')).id;
    } finally {
      Object.defineProperty(Crypto.prototype, 'randomUUID', randomUUID);
    }
  });
  assert.match(id, /^\d{13}-[0-9a-z]+$/);
});

// Variants of one vault (keyLength 256, password "right-password") and what opening them gives;
// `drop` removes fields, `flip` changes one ciphertext byte, `wrap` breaks the ciphertext into lines.
const OPENING_CASES = [
  // [name, changes to the record, password, expected: 'opens' or a translation key]
  ['the vault as made', {}, 'right-password', 'opens'],
  ['a wrong password', {}, 'wrong-password', 'open.errorWrongPassword'],
  ['a password with a trailing blank', {}, 'right-password ', 'open.errorWrongPassword'],
  ['another format, also expired and exhausted', { format: 'other', expiresAt: '2000-01-01T00:00:00.000Z', maxOpens: 1, openCount: 1 }, 'right-password', 'error.invalid'],
  ['no format at all', { drop: ['format'] }, 'right-password', 'error.invalid'],
  ['another format with a wrong password', { format: 'drevanto' }, 'wrong', 'error.invalid'],
  ['expired and exhausted', { expiresAt: '2000-01-01T00:00:00.000Z', maxOpens: 1, openCount: 1 }, 'right-password', 'error.expired'],
  ['expired with a wrong password', { expiresAt: '2000-01-01T00:00:00.000Z' }, 'wrong', 'error.expired'],
  ['an expiry in the future', { expiresAt: '2999-01-01T00:00:00.000Z' }, 'right-password', 'opens'],
  ['an expiry that is not a time', { expiresAt: 'soon' }, 'right-password', 'opens'],
  ['an empty expiry', { expiresAt: '' }, 'right-password', 'opens'],
  // A number is a time value in milliseconds; other kinds of value hold no time.
  ['an expiry that is the time value 1', { expiresAt: 1 }, 'right-password', 'error.expired'],
  ['an expiry that is the time value 0', { expiresAt: 0 }, 'right-password', 'error.expired'],
  ['an expiry that is a past time value', { expiresAt: 946684800000 }, 'right-password', 'error.expired'],
  ['an expiry that is a future time value', { expiresAt: Date.UTC(2999, 0, 1) }, 'right-password', 'opens'],
  ['an expiry number beyond every time', { expiresAt: 1e20 }, 'right-password', 'opens'],
  ['an expiry that is true', { expiresAt: true }, 'right-password', 'opens'],
  ['an expiry that is a list of a past time', { expiresAt: ['2000-01-01T00:00:00.000Z'] }, 'right-password', 'opens'],
  ['an expiry that is an object', { expiresAt: { at: 1 } }, 'right-password', 'opens'],
  ['3 opens allowed, 2 made', { maxOpens: 3, openCount: 2 }, 'right-password', 'opens'],
  ['3 opens allowed, 3 made', { maxOpens: 3, openCount: 3 }, 'right-password', 'error.maxOpens'],
  ['3 opens allowed, 4 made, wrong password', { maxOpens: 3, openCount: 4 }, 'wrong', 'error.maxOpens'],
  ['3 opens allowed, no count', { maxOpens: 3, drop: ['openCount'] }, 'right-password', 'opens'],
  ['no limit, many opens', { maxOpens: 0, openCount: 99 }, 'right-password', 'opens'],
  ['a negative limit', { maxOpens: -1, openCount: 5 }, 'right-password', 'opens'],
  ['a null limit', { maxOpens: null, openCount: 5 }, 'right-password', 'opens'],
  // Text that reads as a number is that number; anything else counts as 0 (no limit, no opens).
  ['a limit that is text', { maxOpens: '3', openCount: 5 }, 'right-password', 'error.maxOpens'],
  ['3 opens allowed, a count of "3"', { maxOpens: 3, openCount: '3' }, 'right-password', 'error.maxOpens'],
  ['a limit and a count as text with blanks', { maxOpens: ' 2 ', openCount: '2\n' }, 'right-password', 'error.maxOpens'],
  ['3 opens allowed, a count of "2"', { maxOpens: 3, openCount: '2' }, 'right-password', 'opens'],
  ['a limit of 1.5, one open made', { maxOpens: 1.5, openCount: 1 }, 'right-password', 'opens'],
  ['a limit of 1.5, two opens made', { maxOpens: 1.5, openCount: 2 }, 'right-password', 'error.maxOpens'],
  ['2 opens allowed, a count of 1.5', { maxOpens: 2, openCount: 1.5 }, 'right-password', 'opens'],
  ['a limit of "3abc", many opens made', { maxOpens: '3abc', openCount: 5 }, 'right-password', 'opens'],
  ['3 opens allowed, a count of "3abc"', { maxOpens: 3, openCount: '3abc' }, 'right-password', 'opens'],
  ['a limit that is a word', { maxOpens: 'three', openCount: 5 }, 'right-password', 'opens'],
  ['a limit that is empty text', { maxOpens: '', openCount: 5 }, 'right-password', 'opens'],
  ['a negative limit as text', { maxOpens: '-1', openCount: 5 }, 'right-password', 'opens'],
  ['a limit that is true', { maxOpens: true, openCount: 5 }, 'right-password', 'opens'],
  ['a limit in a list', { maxOpens: [1], openCount: 5 }, 'right-password', 'opens'],
  ['1 open allowed, a count that is a word', { maxOpens: 1, openCount: 'once' }, 'right-password', 'opens'],
  ['1 open allowed, a count that is true', { maxOpens: 1, openCount: true }, 'right-password', 'opens'],
  ['no keyLength', { drop: ['keyLength'] }, 'right-password', 'opens'],
  ['keyLength 128 on a 256-bit vault', { keyLength: 128 }, 'right-password', 'open.errorWrongPassword'],
  ['version 2 and another algorithm', { version: 2, algorithm: 'ROT13' }, 'right-password', 'opens'],
  ['no version and no algorithm', { drop: ['version', 'algorithm'] }, 'right-password', 'opens'],
  ['a changed first ciphertext byte', { flip: 0 }, 'right-password', 'open.errorWrongPassword'],
  ['a changed tag byte', { flip: -1 }, 'right-password', 'open.errorWrongPassword'],
  ['a changed IV', { iv: 'AAAAAAAAAAAAAAAA' }, 'right-password', 'open.errorWrongPassword'],
  ['an empty IV', { iv: '' }, 'right-password', 'open.errorWrongPassword'],
  ['a ciphertext that is not Base64', { ciphertext: '#not base64#' }, 'right-password', 'open.errorWrongPassword'],
  ['no ciphertext', { drop: ['ciphertext'] }, 'right-password', 'open.errorWrongPassword'],
  ['a ciphertext that is a number', { ciphertext: 42 }, 'right-password', 'open.errorWrongPassword'],
  ['an empty ciphertext', { ciphertext: '' }, 'right-password', 'open.errorWrongPassword'],
  ['the ciphertext with line breaks', { wrap: 76 }, 'right-password', 'opens'],
];

test('opening checks format, then expiry, then the open limit, then the password, each with its message', async () => {
  const results = await page.run(async (cases) => {
    const original = await encryptVault(new File(['secret text'], 's.txt', { type: 'text/plain' }), 'right-password');
    const out = [];
    for (const [, changes, password, expected] of cases) {
      const record = structuredClone(original);
      for (const [name, value] of Object.entries(changes)) {
        if (name === 'drop') {
          for (const field of value) delete record[field];
        } else if (name === 'flip') {
          const bytes = new Uint8Array(base64ToArrayBuffer(record.ciphertext));
          bytes[(value + bytes.length) % bytes.length] ^= 0x01;
          record.ciphertext = arrayBufferToBase64(bytes);
        } else if (name === 'wrap') {
          record.ciphertext = record.ciphertext.replace(new RegExp(`(.{${value}})`, 'g'), '$1\r\n');
        } else {
          record[name] = value;
        }
      }
      const snapshot = JSON.stringify(record);
      let result;
      try {
        const opened = await decryptVault(record, password);
        result = (await opened.blob.text()) === 'secret text' ? 'opens' : 'wrong content';
      } catch (e) {
        result = e.message;
      }
      out.push({ result, expected: expected === 'opens' ? 'opens' : t(expected), unchanged: JSON.stringify(record) === snapshot });
    }
    return out;
  }, OPENING_CASES);
  OPENING_CASES.forEach(([name], i) => {
    assert.equal(results[i].result, results[i].expected, name);
    assert.ok(results[i].unchanged, `${name}: the record stays as it was`);
  });
});

test('an expiry at exactly the present moment is expired, and the messages follow the interface language', async () => {
  const r = await page.run(async () => {
    const record = await encryptVault(new File(['x'], 'x'), 'pw-123456', { expiresAt: '2030-06-01T12:00:00.000Z' });
    const realNow = Date.now;
    const lang = currentLang;
    const attempt = async () => decryptVault(record, 'pw-123456').then(() => 'opens', (e) => e.message);
    try {
      Date.now = () => Date.parse('2030-06-01T12:00:00.000Z');
      const atItalian = await attempt();
      currentLang = 'en';
      const atEnglish = await attempt();
      Date.now = () => Date.parse('2030-06-01T11:59:59.999Z');
      const justBefore = await attempt();
      Date.now = () => Date.parse('2030-06-01T12:00:00.001Z');
      const justAfter = await attempt();
      return { atItalian, atEnglish, justBefore, justAfter };
    } finally {
      Date.now = realNow;
      currentLang = lang;
    }
  });
  assert.deepEqual(r, {
    atItalian: 'Questo vault è scaduto.', atEnglish: 'This vault has expired.', justBefore: 'opens', justAfter: 'This vault has expired.',
  });
});

test('records that are not vaults fail with a clear error and never open', async () => {
  const results = await page.run(async () => {
    const good = await encryptVault(new File(['x'], 'x'), 'pw-123456');
    const cases = [
      ['null', null], ['undefined', undefined], ['a number', 42], ['a text', 'drevanto-web'], ['an array', []],
      ['an empty object', {}], ['only the format', { format: 'drevanto-web' }],
      ['no salt', { ...good, salt: undefined }], ['a numeric salt', { ...good, salt: 123 }], ['a salt that is not Base64', { ...good, salt: 'A' }],
      ['a URL-safe salt', { ...good, salt: good.salt.replace(/.$/, '_') }],
      ['no IV', { ...good, iv: undefined }], ['an IV object', { ...good, iv: {} }],
      ['keyLength 100', { ...good, keyLength: 100 }], ['keyLength as a word', { ...good, keyLength: 'abc' }],
      ['keyLength null', { ...good, keyLength: null }], ['keyLength 0', { ...good, keyLength: 0 }],
    ];
    const HANG_MS = 20000;
    const out = [];
    for (const [name, record] of cases) {
      const outcome = await Promise.race([
        decryptVault(record, 'pw-123456').then(() => ({ opened: true }), (e) => ({ message: String(e && e.message) })),
        new Promise((resolve) => setTimeout(() => resolve({ hung: true }), HANG_MS)),
      ]);
      out.push([name, outcome]);
    }
    return { out, invalid: t('error.invalid'), wrong: t('open.errorWrongPassword') };
  });
  const translatedAs = { 'a number': 'invalid', 'a text': 'invalid', 'an array': 'invalid', 'an empty object': 'invalid' };
  for (const [name, outcome] of results.out) {
    assert.ok(outcome.message && !outcome.opened && !outcome.hung, `${name}: ${JSON.stringify(outcome)}`);
    if (translatedAs[name]) assert.equal(outcome.message, results[translatedAs[name]], name);
    else assert.ok(![results.invalid, results.wrong].includes(outcome.message), `${name} carries the engine's message: ${outcome.message}`);
  }
});

test('the expiry clamp takes a local date and time, none unless ahead, at most 24 hours ahead', async () => {
  const r = await page.run(async () => {
    const local = (ms) => {
      const d = new Date(ms);
      const two = (n) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
    };
    const out = {};
    const clampFor = (value) => computeClampedExpiry(value);
    out.absent = computeClampedExpiry();
    out.empty = clampFor('');
    out.past = clampFor(local(Date.now() - 3600000));
    out.presentMinute = clampFor(local(Date.now()));
    const in30Minutes = local(Date.now() + 30 * 60000);
    out.in30Minutes = [clampFor(in30Minutes), new Date(in30Minutes).toISOString()];
    const withSeconds = `${local(Date.now() + 3600000)}:30`;
    out.withSeconds = [clampFor(withSeconds), new Date(withSeconds).toISOString()];
    const before = Date.now();
    const in30Hours = clampFor(local(Date.now() + 30 * 3600000));
    const after = Date.now();
    out.in30Hours = { clamped: in30Hours.clamped, within: Date.parse(in30Hours.expiresAt) >= before + MAX_EXPIRY_MS && Date.parse(in30Hours.expiresAt) <= after + MAX_EXPIRY_MS, iso: /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/.test(in30Hours.expiresAt) };
    out.maxExpiry = MAX_EXPIRY_MS;
    out.notLocal = ['tomorrow', '2999-01-01', '2999-01-01T10:00Z', '2999-13-01T10:00'].map(clampFor);
    return out;
  });
  const none = { expiresAt: null, clamped: false };
  assert.deepEqual(r.absent, none);
  assert.deepEqual([r.empty, r.past, r.presentMinute], [none, none, none]);
  assert.deepEqual(r.in30Minutes[0], { expiresAt: r.in30Minutes[1], clamped: false });
  assert.deepEqual(r.withSeconds[0], { expiresAt: r.withSeconds[1], clamped: false });
  assert.deepEqual(r.in30Hours, { clamped: true, within: true, iso: true });
  assert.equal(r.maxExpiry, 86400000);
  assert.deepEqual(r.notLocal, [none, none, none, none]);
});

test('the clamp keeps an expiry of exactly 24 hours and cuts one a millisecond later', async () => {
  const DAY = 24 * 3600e3;
  const offsets = [-1, 0, 1, DAY - 1, DAY, DAY + 1];
  const got = await page.run((offsets) => {
    const two = (n) => String(n).padStart(2, '0');
    const local = (ms) => {
      const d = new Date(ms);
      return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`
        + `:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
    };
    const now = new Date(2030, 5, 1, 12, 0, 0, 0).getTime();
    return offsets.map((offset) => {
      const { expiresAt, clamped } = computeClampedExpiry(local(now + offset), now);
      return [offset, expiresAt === null ? null : Date.parse(expiresAt) - now, clamped];
    });
  }, offsets);
  assert.deepEqual(got, [[-1, null, false], [0, null, false], [1, 1, false], [DAY - 1, DAY - 1, false], [DAY, DAY, false], [DAY + 1, DAY, true]]);
});

test('the security presets pair slider positions with key lengths', async () => {
  const levels = await page.run(() => SECURITY_LEVELS);
  assert.deepEqual(levels, [
    { sliderValue: 0, keyLength: 128, label: 'AES-128-GCM', descKey: 'create.securityDesc128' },
    { sliderValue: 1, keyLength: 192, label: 'AES-192-GCM', descKey: 'create.securityDesc192' },
    { sliderValue: 2, keyLength: 256, label: 'AES-256-GCM', descKey: 'create.securityDesc' },
  ]);
});

test('the .vault file is the compact UTF-8 JSON of the record, byte for byte', async () => {
  const r = await page.run(async () => {
    const made = await encryptVault(new File(['x'], 'a "quoted" \\ name\n\t\u2028 è 🔒.txt'), 'pw-123456', { expiresAt: '2999-01-01T00:00:00.000Z', maxOpens: 3 });
    const records = [
      made,
      { ...made, expiresAt: null, extra: { nested: [1, 'two', null] }, dropped: undefined },
      { ...made, ciphertext: `${made.ciphertext.slice(0, 4)}\n${made.ciphertext.slice(4)}` },
      { ...made, ciphertext: 'not "Base64"' },
      { fileName: undefined, ciphertext: undefined },
    ];
    const out = [];
    for (const record of records) {
      const blob = vaultToJsonBlob(record);
      const bytes = new Uint8Array(await blob.arrayBuffer());
      const expected = new TextEncoder().encode(JSON.stringify(record));
      out.push({ type: blob.type, same: bytes.length === expected.length && bytes.every((b, i) => b === expected[i]) });
    }
    out.push((await vaultToJsonBlob(made).text()).includes('"expiresAt":"2999-01-01T00:00:00.000Z","maxOpens":3,"openCount":0,"salt":"'));
    return out;
  });
  const last = r.pop();
  for (const [i, result] of r.entries()) assert.deepEqual(result, { type: 'application/json', same: true }, `record ${i}`);
  assert.equal(last, true);
});

test('the kept vault file still opens with its password and serialises to the same bytes', async () => {
  const text = fs.readFileSync(FIXTURE, 'utf8');
  const r = await page.run(async (text, password) => {
    const record = JSON.parse(text);
    const opened = await decryptVault(record, password);
    const again = await vaultToJsonBlob(record).text();
    const wrong = await decryptVault(record, `${password}x`).then(() => 'opened', (e) => e.message);
    return { plaintext: new TextDecoder().decode(opened.fileBytes), type: opened.blob.type, same: again === text, wrong, expectedWrong: t('open.errorWrongPassword') };
  }, text, FIXTURE_PASSWORD);
  assert.equal(r.plaintext, FIXTURE_PLAINTEXT);
  assert.equal(r.type, 'text/plain');
  assert.ok(r.same, 'serialising the parsed file gives its bytes back');
  assert.equal(r.wrong, r.expectedWrong);
});
