#!/usr/bin/env node
// Start-up benchmark: time from exec to the page's load in the drevanto
// window, against MiniBrowser loading the same page from a local http server.
// Prints a Markdown table with medians over several runs and their ratio.
// Usage: startup.mjs [BUILD_DIR] [RUNS]   (BUILD_DIR defaults to $BUILD or build)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { listAssets } from '../../scripts/asset-manifest.mjs';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const buildDir = path.resolve(process.argv[2] ?? process.env.BUILD ?? 'build');
const runs = Number(process.argv[3] ?? 5);
const TIMEOUT_MS = 30000;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const nowNs = () => process.hrtime.bigint(); // CLOCK_MONOTONIC, like the host's report

function freshEnv() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'drevanto-bench-'));
  return {
    home,
    env: { ...process.env, XDG_DATA_HOME: `${home}/data`, XDG_CACHE_HOME: `${home}/cache`, NO_AT_BRIDGE: '1' },
  };
}

// The host prints the monotonic time at which its page finished loading.
function runHost() {
  return new Promise((resolve, reject) => {
    const { home, env } = freshEnv();
    const start = nowNs();
    const child = spawn(path.join(buildDir, 'bench/startup_host'), [], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('host timed out'));
    }, TIMEOUT_MS);
    child.stdout.on('data', (chunk) => {
      out += chunk;
    });
    child.on('exit', () => {
      clearTimeout(timer);
      fs.rmSync(home, { recursive: true, force: true });
      const loaded = BigInt(out.trim().split('\n')[0] || '0');
      loaded > 0n ? resolve(Number(loaded - start) / 1e6) : reject(new Error('host printed no load time'));
    });
  });
}

// The same files as the asset table; the page reports its load event back.
function startServer() {
  const outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'drevanto-bench-assets-'));
  const files = new Map(listAssets(outDir));
  const types = {
    '.html': 'text/html',
    '.js': 'text/javascript',
    '.css': 'text/css',
    '.woff2': 'font/woff2',
    '.woff': 'font/woff',
    '.svg': 'image/svg+xml',
  };
  let onLoaded = null;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/__loaded') {
      onLoaded?.(nowNs());
      res.end();
      return;
    }
    const key = url.pathname === '/' ? '/index.html' : url.pathname;
    const file = files.get(key) ?? files.get('/index.html');
    let body = fs.readFileSync(file);
    if (file === files.get('/index.html')) {
      body = Buffer.from(
        body
          .toString('utf8')
          .replace('</body>', "<script>addEventListener('load', () => fetch('/__loaded'));</script></body>"),
      );
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({
        server,
        outDir,
        port: server.address().port,
        waitForLoad: () =>
          new Promise((r) => {
            onLoaded = r;
          }),
      }),
    ),
  );
}

function runMiniBrowser(server) {
  return new Promise((resolve, reject) => {
    const { home, env } = freshEnv();
    const loaded = server.waitForLoad();
    const start = nowNs();
    const child = spawn(MINIBROWSER, [`http://127.0.0.1:${server.port}/index.html`], { env, stdio: 'ignore' });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('MiniBrowser timed out'));
    }, TIMEOUT_MS);
    loaded.then((at) => {
      clearTimeout(timer);
      child.once('exit', () => {
        fs.rmSync(home, { recursive: true, force: true });
        resolve(Number(at - start) / 1e6);
      });
      child.kill('SIGTERM');
    });
  });
}

const server = await startServer();
const host = [];
const mini = [];
for (let i = 0; i < runs; i++) {
  host.push(await runHost());
  mini.push(await runMiniBrowser(server));
}
server.server.close();
fs.rmSync(server.outDir, { recursive: true, force: true });

const fmt = (ms) => ms.toFixed(0);
console.log(`| program | runs | median ms | min ms | max ms |`);
console.log(`|---|---|---|---|---|`);
console.log(
  `| drevanto (asset table, custom scheme) | ${runs} | ${fmt(median(host))} | ${fmt(Math.min(...host))} | ${fmt(Math.max(...host))} |`,
);
console.log(
  `| MiniBrowser (local http server) | ${runs} | ${fmt(median(mini))} | ${fmt(Math.min(...mini))} | ${fmt(Math.max(...mini))} |`,
);
console.log(`\nstart-up ratio drevanto / MiniBrowser (medians): ${(median(host) / median(mini)).toFixed(2)}`);
