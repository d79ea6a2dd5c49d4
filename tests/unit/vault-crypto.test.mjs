// The vault core in node: encrypting a file into a record and opening it, the rules an
// opening checks and the expiry clamp.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  MAX_EXPIRY_MS,
  VAULT_FIELDS,
  SECURITY_LEVELS,
  arrayBufferToBase64,
  base64ToArrayBuffer,
  computeClampedExpiry,
  currentLang,
  decryptVault,
  encryptVault,
  patternBytes,
  sameBytes,
  setCurrentLang,
  t,
} from './page-modules.mjs';

test('a vault of each key length holds the fields in order and opens to the same bytes', async () => {
  const bytes = patternBytes(70000);
  const cases = [
    // [options, the key length of the record]
    [{ keyLength: 128 }, 128],
    [{ keyLength: 192 }, 192],
    [{ keyLength: 256 }, 256],
    [{ keyLength: 0 }, 256],
    [{}, 256],
  ];
  for (const [options, keyLength] of cases) {
    const file = new File([bytes], 'report ☃.bin', { type: 'application/x-test' });
    const before = Date.now();
    const record = await encryptVault(file, 'pässword', options);
    const after = Date.now();
    const opened = await decryptVault(record, 'pässword');
    const created = Date.parse(record.createdAt);
    const name = JSON.stringify(options);
    assert.deepEqual(Object.keys(record), VAULT_FIELDS, name);
    const fixed = Object.fromEntries(
      Object.entries(record).filter(([field]) => !['id', 'createdAt', 'salt', 'iv', 'ciphertext'].includes(field)),
    );
    assert.deepEqual(
      fixed,
      {
        version: 1,
        format: 'drevanto-web',
        algorithm: 'AES-GCM',
        keyLength,
        fileName: 'report ☃.bin',
        mimeType: 'application/x-test',
        size: 70000,
        expiresAt: null,
        maxOpens: 0,
        openCount: 0,
      },
      name,
    );
    assert.match(record.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/, name);
    assert.match(record.createdAt, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/, name);
    assert.ok(created >= before && created <= after, name);
    assert.deepEqual(
      [
        [record.salt.length, record.salt.endsWith('=='), new Uint8Array(base64ToArrayBuffer(record.salt)).length],
        [record.iv.length, new Uint8Array(base64ToArrayBuffer(record.iv)).length],
        new Uint8Array(base64ToArrayBuffer(record.ciphertext)).length,
      ],
      [[24, true, 16], [16, 12], 70016],
      name,
    );
    assert.ok(opened.fileBytes instanceof Uint8Array && sameBytes(opened.fileBytes, bytes), name);
    assert.deepEqual([opened.blob.type, opened.blob.size], ['application/x-test', 70000], name);
    assert.ok(sameBytes(new Uint8Array(await opened.blob.arrayBuffer()), bytes), name);
  }
});

test('two encryptions of one file differ everywhere random and both open', async () => {
  const file = new File(['same bytes'], 'a.txt', { type: 'text/plain' });
  const [a, b] = [await encryptVault(file, 'pw-123456'), await encryptVault(file, 'pw-123456')];
  const texts = await Promise.all([a, b].map(async (v) => (await decryptVault(v, 'pw-123456')).blob.text()));
  assert.deepEqual(
    ['id', 'salt', 'iv', 'ciphertext'].filter((k) => a[k] !== b[k]),
    ['id', 'salt', 'iv', 'ciphertext'],
  );
  assert.deepEqual(texts, ['same bytes', 'same bytes']);
});

test('an empty file makes a vault of the tag alone that opens to zero bytes, and the options land in the record', async () => {
  const record = await encryptVault(new File([], 'empty'), 'pw-123456', {
    expiresAt: '2999-01-01T00:00:00.000Z',
    maxOpens: 5,
    keyLength: 192,
  });
  const opened = await decryptVault(record, 'pw-123456');
  const noOptions = await encryptVault(new File([], 'empty'), 'pw-123456', { expiresAt: '' });
  assert.deepEqual(
    {
      size: record.size,
      ciphertext: record.ciphertext.length,
      opened: opened.fileBytes.length,
      type: opened.blob.type,
      options: [record.mimeType, record.expiresAt, record.maxOpens, record.keyLength],
      noOptions: [noOptions.expiresAt, noOptions.maxOpens, noOptions.keyLength],
    },
    {
      size: 0,
      ciphertext: 24,
      opened: 0,
      type: 'application/octet-stream',
      options: ['application/octet-stream', '2999-01-01T00:00:00.000Z', 5, 192],
      noOptions: [null, 0, 256],
    },
  );
});

test('the id falls back to time and random digits where the engine has no UUIDs', async () => {
  const randomUUID = Object.getOwnPropertyDescriptor(Crypto.prototype, 'randomUUID');
  delete Crypto.prototype.randomUUID;
  let id;
  try {
    id = (await encryptVault(new File(['x'], 'x'), 'pw-123456')).id;
  } finally {
    Object.defineProperty(Crypto.prototype, 'randomUUID', randomUUID);
  }
  assert.match(id, /^\d{13}-[0-9a-z]+$/);
});

// Variants of one vault (keyLength 256, password "right-password") and what opening them gives;
// `drop` removes fields, `flip` changes one ciphertext byte, `wrap` breaks the ciphertext into lines.
const OPENING_CASES = [
  // [name, changes to the record, password, expected: 'opens' or a translation key]
  ['the vault as made', {}, 'right-password', 'opens'],
  ['a wrong password', {}, 'wrong-password', 'open.errorWrongPassword'],
  ['a password with a trailing blank', {}, 'right-password ', 'open.errorWrongPassword'],
  [
    'another format, also expired and exhausted',
    { format: 'other', expiresAt: '2000-01-01T00:00:00.000Z', maxOpens: 1, openCount: 1 },
    'right-password',
    'error.invalid',
  ],
  ['no format at all', { drop: ['format'] }, 'right-password', 'error.invalid'],
  ['another format with a wrong password', { format: 'drevanto' }, 'wrong', 'error.invalid'],
  [
    'expired and exhausted',
    { expiresAt: '2000-01-01T00:00:00.000Z', maxOpens: 1, openCount: 1 },
    'right-password',
    'error.expired',
  ],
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
  [
    'a limit and a count as text with blanks',
    { maxOpens: ' 2 ', openCount: '2\n' },
    'right-password',
    'error.maxOpens',
  ],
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
  const original = await encryptVault(new File(['secret text'], 's.txt', { type: 'text/plain' }), 'right-password');
  // Each case opens a record of its own, so they run side by side (the key derivation takes long).
  const opening = OPENING_CASES.map(async ([, changes, password]) => {
    const record = structuredClone(original);
    for (const [field, value] of Object.entries(changes)) {
      if (field === 'drop') {
        for (const dropped of value) delete record[dropped];
      } else if (field === 'flip') {
        const bytes = new Uint8Array(base64ToArrayBuffer(record.ciphertext));
        bytes[(value + bytes.length) % bytes.length] ^= 0x01;
        record.ciphertext = arrayBufferToBase64(bytes);
      } else if (field === 'wrap') {
        record.ciphertext = record.ciphertext.replace(new RegExp(`(.{${value}})`, 'g'), '$1\r\n');
      } else {
        record[field] = value;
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
    return { result, unchanged: JSON.stringify(record) === snapshot };
  });
  const results = await Promise.all(opening);
  OPENING_CASES.forEach(([name, , , expected], i) => {
    assert.equal(results[i].result, expected === 'opens' ? 'opens' : t(expected), name);
    assert.ok(results[i].unchanged, `${name}: the record stays as it was`);
  });
});

test('an expiry at exactly the present moment is expired, and the messages follow the interface language', async () => {
  const record = await encryptVault(new File(['x'], 'x'), 'pw-123456', { expiresAt: '2030-06-01T12:00:00.000Z' });
  const realNow = Date.now;
  const lang = currentLang;
  const attempt = async () =>
    decryptVault(record, 'pw-123456').then(
      () => 'opens',
      (e) => e.message,
    );
  const got = {};
  try {
    Date.now = () => Date.parse('2030-06-01T12:00:00.000Z');
    got.atItalian = await attempt();
    setCurrentLang('en');
    got.atEnglish = await attempt();
    Date.now = () => Date.parse('2030-06-01T11:59:59.999Z');
    got.justBefore = await attempt();
    Date.now = () => Date.parse('2030-06-01T12:00:00.001Z');
    got.justAfter = await attempt();
  } finally {
    Date.now = realNow;
    setCurrentLang(lang);
  }
  assert.deepEqual(got, {
    atItalian: 'Questo vault è scaduto.',
    atEnglish: 'This vault has expired.',
    justBefore: 'opens',
    justAfter: 'This vault has expired.',
  });
});

test('records that are not vaults fail with a clear error and never open', async () => {
  const good = await encryptVault(new File(['x'], 'x'), 'pw-123456');
  const cases = [
    ['null', null],
    ['undefined', undefined],
    ['a number', 42],
    ['a text', 'drevanto-web'],
    ['an array', []],
    ['an empty object', {}],
    ['only the format', { format: 'drevanto-web' }],
    ['no salt', { ...good, salt: undefined }],
    ['a numeric salt', { ...good, salt: 123 }],
    ['a salt that is not Base64', { ...good, salt: 'A' }],
    ['a URL-safe salt', { ...good, salt: good.salt.replace(/.$/, '_') }],
    ['no IV', { ...good, iv: undefined }],
    ['an IV object', { ...good, iv: {} }],
    ['keyLength 100', { ...good, keyLength: 100 }],
    ['keyLength as a word', { ...good, keyLength: 'abc' }],
    ['keyLength null', { ...good, keyLength: null }],
    ['keyLength 0', { ...good, keyLength: 0 }],
  ];
  const translatedAs = {
    'a number': 'error.invalid',
    'a text': 'error.invalid',
    'an array': 'error.invalid',
    'an empty object': 'error.invalid',
  };
  // A hang is caught by the runner's own limit, not by a timer that a slow machine would trip.
  for (const [name, record] of cases) {
    const outcome = await decryptVault(record, 'pw-123456').then(
      () => ({ opened: true }),
      (e) => ({ message: String(e && e.message) }),
    );
    assert.ok(outcome.message && !outcome.opened, `${name}: ${JSON.stringify(outcome)}`);
    if (translatedAs[name]) assert.equal(outcome.message, t(translatedAs[name]), name);
    else
      assert.ok(
        ![t('error.invalid'), t('open.errorWrongPassword')].includes(outcome.message),
        `${name} carries the engine's message: ${outcome.message}`,
      );
  }
});

// A chosen date and time as a datetime-local input gives it, to the minute or to the millisecond.
const two = (n) => String(n).padStart(2, '0');
const localMinute = (ms) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
};
const localMillisecond = (ms) => {
  const d = new Date(ms);
  return `${localMinute(ms)}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
};

test('the expiry clamp takes a local date and time, none unless ahead, at most 24 hours ahead', () => {
  const none = { expiresAt: null, clamped: false };
  assert.deepEqual(computeClampedExpiry(), none);
  assert.deepEqual(
    [
      computeClampedExpiry(''),
      computeClampedExpiry(localMinute(Date.now() - 3600000)),
      computeClampedExpiry(localMinute(Date.now())),
    ],
    [none, none, none],
  );
  const in30Minutes = localMinute(Date.now() + 30 * 60000);
  assert.deepEqual(computeClampedExpiry(in30Minutes), {
    expiresAt: new Date(in30Minutes).toISOString(),
    clamped: false,
  });
  const withSeconds = `${localMinute(Date.now() + 3600000)}:30`;
  assert.deepEqual(computeClampedExpiry(withSeconds), {
    expiresAt: new Date(withSeconds).toISOString(),
    clamped: false,
  });
  const before = Date.now();
  const in30Hours = computeClampedExpiry(localMinute(Date.now() + 30 * 3600000));
  const after = Date.now();
  assert.equal(in30Hours.clamped, true);
  assert.ok(
    Date.parse(in30Hours.expiresAt) >= before + MAX_EXPIRY_MS &&
      Date.parse(in30Hours.expiresAt) <= after + MAX_EXPIRY_MS,
  );
  assert.match(in30Hours.expiresAt, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
  assert.equal(MAX_EXPIRY_MS, 86400000);
  assert.deepEqual(
    ['tomorrow', '2999-01-01', '2999-01-01T10:00Z', '2999-13-01T10:00'].map((text) => computeClampedExpiry(text)),
    [none, none, none, none],
  );
});

test('the clamp keeps an expiry of exactly 24 hours and cuts one a millisecond later', () => {
  const DAY = 24 * 3600e3;
  const now = new Date(2030, 5, 1, 12, 0, 0, 0).getTime();
  const got = [-1, 0, 1, DAY - 1, DAY, DAY + 1].map((offset) => {
    const { expiresAt, clamped } = computeClampedExpiry(localMillisecond(now + offset), now);
    return [offset, expiresAt === null ? null : Date.parse(expiresAt) - now, clamped];
  });
  assert.deepEqual(got, [
    [-1, null, false],
    [0, null, false],
    [1, 1, false],
    [DAY - 1, DAY - 1, false],
    [DAY, DAY, false],
    [DAY + 1, DAY, true],
  ]);
});

test('the security presets pair slider positions with key lengths', () => {
  assert.deepEqual(SECURITY_LEVELS, [
    { sliderValue: 0, keyLength: 128, label: 'AES-128-GCM', descKey: 'create.securityDesc128' },
    { sliderValue: 1, keyLength: 192, label: 'AES-192-GCM', descKey: 'create.securityDesc192' },
    { sliderValue: 2, keyLength: 256, label: 'AES-256-GCM', descKey: 'create.securityDesc' },
  ]);
});
