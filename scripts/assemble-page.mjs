// Assembles the served "/index.html" from page/: each element with a
// data-sources list becomes one inline element holding those files in order
// (one style element, one script). The script files are ES modules for editors,
// linters and node's tests; in the document they share one classic script, so
// their import lines and export keywords are stripped. A file may import only
// from a file listed before it, and only names that file exports.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const PAGE_DIR = path.join(root, 'page');
const SOURCES_ELEMENT = /<(style|script) data-sources="([^"]*)"><\/\1>/g;
const IMPORT_STATEMENT = /^import\s+\{([^}]*)\}\s+from\s+'\.\/([^']+)';[ \t]*\n/gm;
const EXPORT_KEYWORD = /^export (?=(?:async )?function\b|const\b|let\b|class\b)/gm;
const EXPORTED_NAME = /^export (?:async )?(?:function\*?|const|let|class)\s+([A-Za-z_$][\w$]*)/gm;

const readPageFile = (file) => fs.readFileSync(path.join(PAGE_DIR, file), 'utf8');

// The files of page/ a template element lists, relative to page/.
export function pageSourceLists(template = readPageFile('index.html')) {
  return [...template.matchAll(SOURCES_ELEMENT)].map(([, tag, list]) => ({
    tag,
    files: list.split(/\s+/).filter(Boolean),
  }));
}

// The script's files as one classic script; throws where an import does not hold.
function joinScripts(files, readFile) {
  const exportsOf = new Map();
  const parts = files.map((file) => {
    const text = readFile(file);
    const dir = path.posix.dirname(file);
    for (const [, names, from] of text.matchAll(IMPORT_STATEMENT)) {
      const source = path.posix.join(dir, from);
      const exported = exportsOf.get(source);
      if (!exported) throw new Error(`${file} imports ${from}, which is not listed before it`);
      for (const name of names
        .split(',')
        .map((n) => n.trim())
        .filter(Boolean)) {
        if (!exported.has(name)) throw new Error(`${file} imports ${name}, which ${from} does not export`);
      }
    }
    exportsOf.set(file, new Set([...text.matchAll(EXPORTED_NAME)].map(([, name]) => name)));
    const body = text.replace(IMPORT_STATEMENT, '').replace(EXPORT_KEYWORD, '').trim();
    return `// --- ${file}\n${body}\n`;
  });
  return `\n'use strict';\n\n${parts.join('\n')}\n`;
}

function joinStyles(files, readFile) {
  return `\n${files.map((file) => readFile(file).trim()).join('\n\n')}\n`;
}

// The served document; `readFile` gives a file of page/ by its path there.
export function assemblePage(readFile = readPageFile) {
  return readFile('index.html').replace(SOURCES_ELEMENT, (_, tag, list) => {
    const files = list.split(/\s+/).filter(Boolean);
    return `<${tag}>${tag === 'script' ? joinScripts(files, readFile) : joinStyles(files, readFile)}</${tag}>`;
  });
}

// The document as a git revision served it: assembled from its page/, or its one
// src/index.html from before the page was cut into files (for benchmarks of two builds).
export function assemblePageAt(revision) {
  const show = (file) =>
    execFileSync('git', ['show', `${revision}:${file}`], {
      cwd: root,
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    });
  try {
    return assemblePage((file) => show(`page/${file}`));
  } catch {
    return show('src/index.html');
  }
}

// Writes the document to `output` unless it already holds the same text.
export function writeAssembledPage(output) {
  const text = assemblePage();
  if (!fs.existsSync(output) || fs.readFileSync(output, 'utf8') !== text) fs.writeFileSync(output, text);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (!process.argv[2]) {
    console.error('usage: assemble-page.mjs OUTPUT');
    process.exit(2);
  }
  writeAssembledPage(path.resolve(process.argv[2]));
}
