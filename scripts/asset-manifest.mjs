#!/usr/bin/env node
// Lists every asset of the page as "key<TAB>file": the files of src/ plus the
// npm files the page's head loads. The host's asset table and the page-test
// server both read this list, so a key means the same file everywhere.
// Usage: asset-manifest.mjs OUT_DIR   (OUT_DIR receives generated files)
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const srcDir = path.join(root, 'src');
const interDir = path.join(root, 'node_modules/@fontsource/inter');
const INTER_SUBSETS = ['latin-ext', 'latin'];
const INTER_WEIGHTS = [400, 500, 600, 700];
// Our own WebAssembly modules: asset key, C source (one file, no C library).
const WASM_MODULES = [['/wasm/ghash.wasm', 'wasm/ghash.c']];
const WASM_FLAGS = ['--target=wasm32', '-O3', '-nostdlib', '-fno-builtin', '-Wall', '-Wextra', '-Wl,--no-entry'];

// Compiles a module into outDir unless the same source and flags built the
// file already there (a stamp beside it records them).
function buildWasm(source, output) {
  const stamp = crypto.createHash('sha256').update(WASM_FLAGS.join(' ')).update(fs.readFileSync(source)).digest('hex');
  const stampFile = `${output}.stamp`;
  if (fs.existsSync(output) && fs.existsSync(stampFile) && fs.readFileSync(stampFile, 'utf8') === stamp) return;
  const partial = `${output}.${process.pid}.tmp`;
  const run = spawnSync('clang', [...WASM_FLAGS, '-o', partial, source], { encoding: 'utf8' });
  if (run.error || run.status !== 0) {
    fs.rmSync(partial, { force: true });
    throw new Error(`building ${source} failed (run make deps): ${run.error?.message ?? run.stderr}`);
  }
  if (run.stderr) process.stderr.write(run.stderr);
  fs.renameSync(partial, output);
  fs.writeFileSync(stampFile, stamp);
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

  entries.push(['/vendor/jspdf.umd.min.js', path.join(root, 'node_modules/jspdf/dist/jspdf.umd.min.js')]);

  // One Inter style sheet for the weights and subsets the page uses.
  fs.mkdirSync(outDir, { recursive: true });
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

  for (const [key, source] of WASM_MODULES) {
    const output = path.join(outDir, path.basename(key));
    buildWasm(path.join(root, source), output);
    entries.push([key, output]);
  }

  for (const [, file] of entries) {
    if (!fs.existsSync(file)) throw new Error(`asset file missing: ${file} (run make deps)`);
  }
  return entries;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const outDir = process.argv[2];
  if (!outDir) {
    console.error('usage: asset-manifest.mjs OUT_DIR');
    process.exit(2);
  }
  for (const [key, file] of listAssets(path.resolve(outDir))) process.stdout.write(`${key}\t${file}\n`);
}
