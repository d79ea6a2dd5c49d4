// Small helpers of the page: sizes and escaping.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { escapeHtml, formatBytes } from './page-modules.mjs';

test('formatBytes writes KB with one decimal and MB with two, halfway values rounding up', () => {
  const cases = [
    [undefined, '0 KB'],
    [0, '0 KB'],
    [1, '0.0 KB'],
    [256, '0.3 KB'],
    [1023, '1.0 KB'],
    [1024, '1.0 KB'],
    [1279, '1.2 KB'],
    [1280, '1.3 KB'],
    [1281, '1.3 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.00 MB'],
    [1048577, '1.00 MB'],
    [1179647, '1.12 MB'],
    [1179648, '1.13 MB'],
    [1179649, '1.13 MB'],
    [5 * 2 ** 30, '5120.00 MB'],
  ];
  assert.deepEqual(
    cases.map(([size]) => formatBytes(size)),
    cases.map(([, text]) => text),
  );
});

test('escapeHtml replaces the five special characters and nothing else', () => {
  const cases = [
    [`a&b<c>d"e'f`, 'a&amp;b&lt;c&gt;d&quot;e&#39;f'],
    ['&amp; stays visible', '&amp;amp; stays visible'],
    ['plain élan · ✓', 'plain élan · ✓'],
    [42, '42'],
    [null, ''],
  ];
  assert.deepEqual(
    [...cases.map(([value]) => escapeHtml(value)), escapeHtml()],
    [...cases.map(([, text]) => text), ''],
  );
});
