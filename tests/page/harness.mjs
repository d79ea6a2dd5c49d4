// Drives the page in a real WebKitGTK engine: a local http server serves the
// page's assets under the same keys as the host's asset table, and
// WebKitWebDriver drives MiniBrowser showing it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder } from 'selenium-webdriver';
import { contentTypeByExtension, listAssets } from '../../scripts/asset-manifest.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

// The longest a test waits for an event it expects (a state in the page, a file, a
// message): only a guard against a hang, far above what a busy machine takes. A script
// run in the page may wait that long, or work long (the Base64 vectors took 156 s on a
// machine loaded far past its cores), so WebDriver's own limit on it is well above it.
export const WAIT_CEILING_MS = 120000;
const SCRIPT_TIMEOUT_MS = 5 * WAIT_CEILING_MS;

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

// Serves the asset table's files with the host's content types; `overrides`
// maps extra keys to bodies (test pages).
export async function startAssetServer(overrides = {}) {
  const outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'drevanto-assets-'));
  const assets = new Map(listAssets(outDir));
  const server = http.createServer((req, res) => {
    const key = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (key in overrides) {
      res.writeHead(200, { 'Content-Type': contentTypeByExtension(key) });
      res.end(overrides[key]);
      return;
    }
    const found = key === '/' ? '/index.html' : key;
    const file = assets.get(found);
    if (!file) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found: ' + key);
      return;
    }
    res.writeHead(200, { 'Content-Type': contentTypeByExtension(found) });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Starts WebKitWebDriver and a session on the given browser binary, which
// inherits `env` (the driver's own environment by default). `browserName` is
// the name the browser gives its automation session.
export async function startDriver({
  binary = MINIBROWSER,
  args = ['--automation'],
  env = process.env,
  browserName = 'MiniBrowser',
} = {}) {
  const port = await freePort();
  const proc = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'ignore', 'pipe'], env });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const url = `http://127.0.0.1:${port}`;
  let exited = false;
  proc.on('exit', () => {
    exited = true;
  });
  const started = Date.now();
  // The driver has no word for "listening" other than answering its status.
  while (
    !(await fetch(url + '/status').then(
      (r) => r.ok,
      () => false,
    ))
  ) {
    if (exited || Date.now() - started > WAIT_CEILING_MS) {
      proc.kill();
      throw new Error(`WebKitWebDriver never answered on port ${port}\n${stderr}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  const driver = await new Builder()
    .usingServer(url)
    .withCapabilities({
      browserName,
      'webkitgtk:browserOptions': { binary, args },
    })
    .build()
    .catch((e) => {
      proc.kill();
      throw new Error(`WebDriver session failed: ${e.message}\n${stderr}`);
    });
  // Blob reads are slow in this engine (about 5 s for 64 MiB of text on a busy machine), and a
  // script may wait for a state up to the ceiling, so it may run past WebDriver's 30 s default;
  // the test runner's own limit still ends a hang.
  await driver.manage().setTimeouts({ script: SCRIPT_TIMEOUT_MS });
  const quit = async () => {
    await driver.quit().catch(() => {});
    proc.kill();
  };
  return { driver, quit };
}

// What every test does in a driven page: run code in it and pick files.
export function sessionHelpers(driver) {
  return {
    driver,
    // Runs `fn` (a function or its source) in the page with `args`; awaits its result.
    async run(fn, ...args) {
      const src = typeof fn === 'function' ? fn.toString() : fn;
      const result = await driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const fn = (${src});
         Promise.resolve().then(() => fn(...arguments[0]))
           .then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: String(e && e.message || e) }));`,
        args,
      );
      if (!result.ok) throw new Error(result.error);
      return result.value;
    },
    // Picks files into a (possibly hidden) file input, as the user's picker would.
    async pickFiles(inputId, ...files) {
      await driver.executeScript(
        `const el = document.getElementById(arguments[0]);
         el.dataset.testWasHidden = el.classList.contains('is-hidden') ? '1' : '';
         el.classList.remove('is-hidden');
         el.style.setProperty('display', 'block', 'important');`,
        inputId,
      );
      const el = await driver.findElement({ id: inputId });
      await el.sendKeys(files.join('\n'));
      await driver.executeScript(
        `const el = document.getElementById(arguments[0]);
         el.style.removeProperty('display');
         if (el.dataset.testWasHidden) el.classList.add('is-hidden');
         delete el.dataset.testWasHidden;`,
        inputId,
      );
    },
  };
}

// One page session: server + driver, the page loaded at `pathAndQuery`.
export async function openPage({ pathAndQuery = '/index.html', width = 1300, height = 800, overrides } = {}) {
  const server = await startAssetServer(overrides);
  const { driver, quit } = await startDriver();
  await driver.manage().window().setRect({ width, height });
  await driver.get(server.base + pathAndQuery);
  const page = {
    ...sessionHelpers(driver),
    base: server.base,
    // Loads the page again (same origin, so storage and the database persist).
    async reload(p = pathAndQuery) {
      await driver.get(server.base + p);
    },
    async close() {
      await quit();
      await server.close();
    },
  };
  return page;
}

export { root };
