// Page-side recorders for the page's outward effects. Each function is sent into the page
// with page.run, so it must be self-contained.

// Records toasts, alerts, console warnings and browser downloads (anchor clicks, which are
// swallowed) into window.__events, in the order they happen. Idempotent.
export function installEffectSpies() {
  window.__events = [];
  if (window.__spiesInstalled) return;
  window.__spiesInstalled = true;
  const push = (e) => window.__events.push(e);
  const realToast = window.toast;
  window.toast = (message, type, duration) => {
    push({ kind: 'toast', message, type, duration });
    if (typeof realToast === 'function') realToast(message, type, duration);
  };
  window.alert = (message) => push({ kind: 'alert', message });
  const realWarn = console.warn;
  console.warn = (...args) => {
    push({ kind: 'warn', message: String(args[0]), detail: String(args[1] && (args[1].message || args[1])) });
    realWarn.apply(console, args);
  };
  const blobs = new Map();
  const realCreate = URL.createObjectURL;
  URL.createObjectURL = (obj) => { const url = realCreate(obj); blobs.set(url, obj); return url; };
  HTMLAnchorElement.prototype.click = function () {
    push({ kind: 'download', name: this.download, isBlob: blobs.has(this.href) });
    window.__lastDownloadBlob = blobs.get(this.href);
  };
}

// Installs a test bridge: `answers` maps a command to { value } or { error }. Calls are
// recorded in window.__invokes with raw byte payloads as arrays.
export function installTestBridge(answers, where = 'global') {
  window.__invokes = [];
  const invoke = async (command, payload, options) => {
    const bytes = payload instanceof Uint8Array || payload instanceof ArrayBuffer;
    window.__invokes.push({
      command,
      payload: bytes ? { bytes: Array.from(new Uint8Array(payload)) } : payload,
      options: options === undefined ? null : options,
    });
    const answer = answers[command] || { error: `Command ${command} not found` };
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

// Polls `predicate` (its source runs in the page) until it gives a truthy value, which is returned.
export async function eventually(page, predicate, ...args) {
  return page.run(async (src, args) => {
    const check = new Function(`return (${src})`)();
    const started = Date.now();
    for (;;) {
      const value = await check(...args);
      if (value) return value;
      if (Date.now() - started > 15000) throw new Error(`condition never held: ${src}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }, predicate.toString(), args);
}

// A stored record made by hand: every field of a created vault plus the two local ones.
export function storedRecord(id, extra = {}) {
  return {
    version: 1, format: 'drevanto-web', algorithm: 'AES-GCM', keyLength: 256, id,
    fileName: `${id}.txt`, mimeType: 'text/plain', size: 100, createdAt: '2026-01-01T00:00:00.000Z',
    expiresAt: null, maxOpens: 0, openCount: 0, salt: 'AAAAAAAAAAAAAAAAAAAAAA==', iv: 'AAAAAAAAAAAAAAAA', ciphertext: 'AAAA',
    displayName: `${id}.txt`, savedAt: '2026-01-01T00:00:01.000Z', ...extra,
  };
}
