// Page-side recorders for the page's outward effects. Each function is sent into the page
// with page.run, so it must be self-contained.
import { WAIT_CEILING_MS } from './harness.mjs';

// Records toasts, alerts, console warnings and browser downloads (anchor clicks, which are
// swallowed) into window.__events, in the order they happen. Idempotent.
export function installEffectSpies() {
  window.__events = [];
  if (window.__spiesInstalled) return;
  window.__spiesInstalled = true;
  const push = (e) => window.__events.push(e);
  const realToast = window.toast;
  window.toast = (message, type, duration, ...rest) => {
    push({ kind: 'toast', message, type, duration });
    if (typeof realToast === 'function') realToast(message, type, duration, ...rest);
  };
  window.alert = (message) => push({ kind: 'alert', message });
  const realWarn = console.warn;
  console.warn = (...args) => {
    push({ kind: 'warn', message: String(args[0]), detail: String(args[1] && (args[1].message || args[1])) });
    realWarn.apply(console, args);
  };
  const blobs = new Map();
  const realCreate = URL.createObjectURL;
  URL.createObjectURL = (obj) => {
    const url = realCreate(obj);
    blobs.set(url, obj);
    return url;
  };
  HTMLAnchorElement.prototype.click = function () {
    push({ kind: 'download', name: this.download, isBlob: blobs.has(this.href) });
    window.__lastDownloadBlob = blobs.get(this.href);
  };
}

// Installs a test bridge: `answers` maps a command to { value } or { error }. Calls are
// recorded in window.__invokes with raw byte payloads as arrays. write_file speaks the host's
// piecewise write too (begin gives an id, pieces land at their offsets, end checks that they
// cover the size exactly, abort drops the write); every finished write leaves its bytes in
// window.__written[path]. The write_file answer may carry `failPieceAt: <offset>` to fail the
// piece at that offset, which drops the write as the host does. window.__mostPiecesAtOnce
// counts the pieces in flight together.
export function installTestBridge(answers, where = 'global') {
  window.__invokes = [];
  window.__written = {};
  window.__mostPiecesAtOnce = 0;
  const writes = new Map();
  let nextWriteId = 1;
  let piecesInFlight = 0;
  const unknownWrite = 'no file write in progress for this id';
  const writeFile = async (answer, bytes, headers) => {
    const id = headers['write-id'];
    const step = headers['write-piece'] || (id === undefined ? 'whole' : 'piece');
    if (step === 'whole' || step === 'begin') {
      if ('error' in answer) throw answer.error;
      const path = decodeURIComponent(headers.path);
      if (step === 'whole') {
        window.__written[path] = Array.from(bytes);
        return answer.value;
      }
      const newId = `write-${nextWriteId++}`;
      writes.set(newId, { path, pieces: [] });
      return newId;
    }
    const write = writes.get(id);
    if (!write) throw unknownWrite;
    if (step === 'abort') {
      writes.delete(id);
      return null;
    }
    if (step === 'piece') {
      const offset = Number(headers['write-offset']);
      piecesInFlight++;
      window.__mostPiecesAtOnce = Math.max(window.__mostPiecesAtOnce, piecesInFlight);
      await new Promise((resolve) => setTimeout(resolve, 1));
      piecesInFlight--;
      if (answer.failPieceAt === offset) {
        writes.delete(id);
        throw `failed to write bytes to file at path: ${write.path} with error: test fault`;
      }
      write.pieces.push({ offset, bytes: Array.from(bytes) });
      return null;
    }
    writes.delete(id);
    const size = Number(headers['write-size']);
    const file = [];
    for (const piece of write.pieces.sort((a, b) => a.offset - b.offset)) {
      if (piece.offset !== file.length)
        throw `failed to write bytes to file at path: ${write.path} with error: pieces do not cover the file`;
      file.push(...piece.bytes);
    }
    if (file.length !== size)
      throw `failed to write bytes to file at path: ${write.path} with error: pieces do not cover the file`;
    window.__written[write.path] = file;
    return null;
  };
  const invoke = async (command, payload, options) => {
    const bytes = payload instanceof Uint8Array || payload instanceof ArrayBuffer;
    window.__invokes.push({
      command,
      payload: bytes ? { bytes: Array.from(new Uint8Array(payload)) } : payload,
      options: options === undefined ? null : options,
    });
    const answer = answers[command] || { error: `Command ${command} not found` };
    if (command === 'plugin:fs|write_file' && bytes) return writeFile(answer, new Uint8Array(payload), options.headers);
    if ('error' in answer) throw answer.error;
    return answer.value;
  };
  delete window.drevantoHost;
  delete window.__drevantoInternals;
  if (where === 'global') window.drevantoHost = { core: { invoke } };
  else if (where === 'internal') window.__drevantoInternals = { invoke };
}

export function removeTestBridge() {
  delete window.drevantoHost;
  delete window.__drevantoInternals;
}

// Polls `predicate` (its source runs in the page) until it gives a truthy value, which is
// returned; the ceiling only guards against a hang.
export async function eventually(page, predicate, ...args) {
  return page.run(
    async (src, args, ceilingMs) => {
      const check = new Function(`return (${src})`)();
      const started = Date.now();
      for (;;) {
        const value = await check(...args);
        if (value) return value;
        if (Date.now() - started > ceilingMs) throw new Error(`condition never held: ${src}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    predicate.toString(),
    args,
    WAIT_CEILING_MS,
  );
}

// A stored record made by hand: every field of a created vault plus the two local ones.
export function storedRecord(id, extra = {}) {
  return {
    version: 1,
    format: 'drevanto-web',
    algorithm: 'AES-GCM',
    keyLength: 256,
    id,
    fileName: `${id}.txt`,
    mimeType: 'text/plain',
    size: 100,
    createdAt: '2026-01-01T00:00:00.000Z',
    expiresAt: null,
    maxOpens: 0,
    openCount: 0,
    salt: 'AAAAAAAAAAAAAAAAAAAAAA==',
    iv: 'AAAAAAAAAAAAAAAA',
    ciphertext: 'AAAA',
    displayName: `${id}.txt`,
    savedAt: '2026-01-01T00:00:01.000Z',
    ...extra,
  };
}
