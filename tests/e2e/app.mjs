// Drives the real application: the automation host (the product's run with
// WebDriver allowed) under WebKitWebDriver, with its own data home and a
// dialog folder through which the tests answer its native dialogs.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WAIT_CEILING_MS, root, sessionHelpers, startDriver } from '../page/harness.mjs';
import { installPageHelpers } from '../page/workflow-fixtures.mjs';

// The page tests' helpers work on any driven session of the page.
export { typeInto, click, waitForButtonIdle, writeTempFile } from '../page/workflow-fixtures.mjs';
export { eventually } from '../page/page-spies.mjs';

export const AUTOMATION_HOST = path.join(root, process.env.BUILD || 'build', 'tests/e2e/drevanto-automation');
export const IDENTIFIER = 'app.drevanto.desktop';

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `drevanto-e2e-${prefix}-`));
}

// Polls `done` until it holds or the ceiling, which only guards against a hang, has passed.
async function waitUntil(done) {
  const started = Date.now();
  while (!done() && Date.now() - started < WAIT_CEILING_MS) await new Promise((r) => setTimeout(r, 50));
  return done();
}

const logLines = (file) =>
  fs.existsSync(file)
    ? fs
        .readFileSync(file, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((line) => JSON.parse(line))
    : [];

// The native dialogs of one run: the test queues the answers of the next save
// dialogs (a path, or null for cancel); every dialog shown is logged, and so is
// the end of every download of the web view.
function dialogFolder(dir) {
  const answers = path.join(dir, 'answers');
  const log = path.join(dir, 'dialogs.log');
  const downloads = path.join(dir, 'downloads.log');
  return {
    dir,
    answerNext(...choices) {
      fs.appendFileSync(answers, choices.map((c) => (c === null ? 'cancel' : c) + '\n').join(''));
    },
    // Every dialog shown so far: { dialog: "save", suggestedName, answer } or { dialog: "message", title, message }.
    shown() {
      return logLines(log);
    },
    messages() {
      return this.shown().filter((d) => d.dialog === 'message');
    },
    // Waits until `count` dialogs of `kind` have been shown (message boxes are sent without
    // waiting, so they may reach the log a moment after the page has moved on).
    // Queues the answers of the next open dialogs and file choosers: an array of paths, or null.
    answerNextOpen(...choices) {
      fs.appendFileSync(
        path.join(dir, 'open-answers'),
        choices.map((c) => (c === null ? 'cancel' : JSON.stringify(c)) + '\n').join(''),
      );
    },
    async waitFor(kind, count) {
      const seen = () => this.shown().filter((d) => d.dialog === kind);
      await waitUntil(() => seen().length >= count);
      return seen();
    },
    // How many of the web view's downloads have ended (the host done with each, its box shown).
    downloadsEnded() {
      return logLines(downloads).length;
    },
    // Waits until `count` downloads have ended; throws when they never do.
    async waitForDownloads(count) {
      if (!(await waitUntil(() => this.downloadsEnded() >= count))) throw new Error(`${count} downloads never ended`);
    },
  };
}

// Starts the application on `dataHome` (the XDG data home, kept across
// restarts); resolves once the page's start-up has run. `binary` runs another
// build of the automation host (the benchmarks compare builds); `env` adds to its
// environment.
export async function startApp({ dataHome, binary = AUTOMATION_HOST, env: extraEnv = {} }) {
  const dialogs = dialogFolder(tempDir('dialogs'));
  const pidFile = path.join(dialogs.dir, 'pid');
  const env = {
    ...process.env,
    ...extraEnv,
    XDG_DATA_HOME: dataHome,
    DREVANTO_E2E_DIALOGS: dialogs.dir,
    DREVANTO_E2E_PID_FILE: pidFile,
  };
  const { driver, quit } = await startDriver({ binary, args: [], env, browserName: 'drevanto' });
  const pid = Number(fs.readFileSync(pidFile, 'utf8'));
  const app = {
    ...sessionHelpers(driver),
    dialogs,
    pid,
    // Closes the window as the user would and waits until the process has ended.
    async close() {
      await driver.close().catch(() => {});
      await waitForExit(pid);
      await quit();
    },
    // Ends the process at once (SIGKILL), as a crash would, and waits until it and the
    // engine's processes it started have ended.
    async kill() {
      const children = childrenOf(pid);
      process.kill(pid, 'SIGKILL');
      for (const child of [pid, ...children]) await waitForExit(child);
      await quit();
    },
  };
  // Picks files as the host's file chooser would (tests/e2e/host/automation_main.cpp): the
  // host's open dialog answers `files`, which become the window's picks, then the same
  // paths go into the input.
  app.pickHostFiles = async (inputId, ...files) => {
    dialogs.answerNextOpen(files);
    const chosen = await app.run((id) => {
      const input = document.getElementById(id);
      const mimeTypes = input.accept
        .split(',')
        .map((t) => t.trim())
        .filter((t) => t.includes('/'));
      return window.webkit.messageHandlers.hostPick.postMessage({ multiple: input.multiple, mimeTypes });
    }, inputId);
    await app.pickFiles(inputId, ...chosen);
    return chosen;
  };
  await app.run(
    () =>
      new Promise((resolve) => {
        if (document.readyState === 'complete') resolve();
        else window.addEventListener('load', () => resolve());
      }),
  );
  await installPageHelpers(app);
  return app;
}

// The processes whose parent is `pid`.
function childrenOf(pid) {
  return fs
    .readdirSync('/proc')
    .filter((p) => /^\d+$/.test(p))
    .map(Number)
    .filter((child) => {
      try {
        const stat = fs.readFileSync(`/proc/${child}/stat`, 'utf8');
        return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid;
      } catch {
        return false;
      }
    });
}

// Ended, or a zombie its parent (the driver) has not reaped yet.
function hasEnded(pid) {
  try {
    return fs
      .readFileSync(`/proc/${pid}/stat`, 'utf8')
      .replace(/^.*\) /s, '')
      .startsWith('Z');
  } catch {
    return true;
  }
}

async function waitForExit(pid) {
  if (!(await waitUntil(() => hasEnded(pid))))
    throw new Error(`the application (pid ${pid}) did not end after its window closed`);
}
