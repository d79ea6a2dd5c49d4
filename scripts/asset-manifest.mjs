#!/usr/bin/env node
// Lists every asset of the page as "key<TAB>file": the files of src/, the
// document assembled from page/ (assemble-page.mjs) and the npm files the
// page's head loads. The host's asset table and the page-test
// server both read this list, so a key means the same file everywhere; they
// take the content type of each key from here too.
// Usage: asset-manifest.mjs OUT_DIR   (OUT_DIR receives generated files)
//        asset-manifest.mjs --content-types   ("extension<TAB>type" lines,
//                                               "*<TAB>type" for any other)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { writeAssembledPage } from './assemble-page.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const srcDir = path.join(root, 'src');
const interDir = path.join(root, 'node_modules/@fontsource/inter');
const INTER_SUBSETS = ['latin-ext', 'latin'];
const INTER_WEIGHTS = [400, 500, 600, 700];
// The type a path is served with, by its extension. The host recognises a few
// binary formats by their content first (but for ".svg"); the page-test server
// goes by the extension alone, so every extension of the assets belongs here.
export const CONTENT_TYPES = {
  css: 'text/css',
  less: 'text/css',
  sass: 'text/css',
  styl: 'text/css',
  html: 'text/html',
  svg: 'image/svg+xml',
  json: 'application/json',
  jsonld: 'application/ld+json',
  csv: 'text/csv',
  txt: 'text/plain',
  ico: 'image/vnd.microsoft.icon',
  mp4: 'video/mp4',
  rtf: 'application/rtf',
  bin: 'application/octet-stream',
  js: 'text/javascript',
  mjs: 'text/javascript',
  cjs: 'text/javascript',
  jsx: 'text/javascript',
  woff: 'font/woff',
  woff2: 'font/woff2',
  wasm: 'application/wasm',
};
// Any other extension, and none.
export const OTHER_CONTENT_TYPE = 'text/html';

// The extension is what follows the last "." of the last path segment.
export function contentTypeByExtension(key) {
  const name = key.slice(key.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  const extension = dot < 0 ? '' : name.slice(dot + 1);
  return Object.hasOwn(CONTENT_TYPES, extension) ? CONTENT_TYPES[extension] : OTHER_CONTENT_TYPE;
}

export function listAssets(outDir) {
  const entries = [];
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir).sort()) {
      const full = path.join(dir, name);
      if (fs.statSync(full).isDirectory()) walk(full);
      else entries.push(['/' + path.relative(srcDir, full).split(path.sep).join('/'), full]);
    }
  };
  walk(srcDir);

  fs.mkdirSync(outDir, { recursive: true });
  const page = path.join(outDir, 'index.html');
  writeAssembledPage(page);
  entries.push(['/index.html', page]);

  entries.push(['/vendor/jspdf.umd.min.js', path.join(root, 'node_modules/jspdf/dist/jspdf.umd.min.js')]);

  // One Inter style sheet for the weights and subsets the page uses.
  const css = [];
  for (const subset of INTER_SUBSETS) {
    for (const weight of INTER_WEIGHTS) {
      css.push(fs.readFileSync(path.join(interDir, `${subset}-${weight}.css`), 'utf8'));
      for (const ext of ['woff2', 'woff']) {
        const file = `inter-${subset}-${weight}-normal.${ext}`;
        entries.push([`/vendor/inter/files/${file}`, path.join(interDir, 'files', file)]);
      }
    }
  }
  const cssFile = path.join(outDir, 'inter.css');
  const cssText = css.join('\n');
  if (!fs.existsSync(cssFile) || fs.readFileSync(cssFile, 'utf8') !== cssText) fs.writeFileSync(cssFile, cssText);
  entries.push(['/vendor/inter/inter.css', cssFile]);

  for (const [, file] of entries) {
    if (!fs.existsSync(file)) throw new Error(`asset file missing: ${file} (run make deps)`);
  }
  return entries;
}

if (process.argv[1] === fileURLToPath(import.meta.url) && process.argv[2] === '--content-types') {
  for (const [extension, type] of Object.entries(CONTENT_TYPES)) process.stdout.write(`${extension}\t${type}\n`);
  process.stdout.write(`*\t${OTHER_CONTENT_TYPE}\n`);
} else if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const outDir = process.argv[2];
  if (!outDir) {
    console.error('usage: asset-manifest.mjs OUT_DIR | --content-types');
    process.exit(2);
  }
  for (const [key, file] of listAssets(path.resolve(outDir))) process.stdout.write(`${key}\t${file}\n`);
}
