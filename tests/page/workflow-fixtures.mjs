// Shared set-up of the create, open and share-link tests: a stand-in for the
// desktop host's save road, in-page helpers, and temporary files to pick.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { WAIT_CEILING_MS } from './harness.mjs';

export const tmpDir = fs.mkdtempSync(path.join(os.tmpdir(), 'drevanto-workflows-'));

// Writes a file the tests can send to an <input type=file>; returns its path.
export function writeTempFile(name, content) {
  const dir = fs.mkdtempSync(path.join(tmpDir, 'f-'));
  const file = path.join(dir, name);
  fs.writeFileSync(file, content);
  return file;
}

// Installs, in the page, what the host would offer: the bridge's invoke answering the
// save dialog with a path and recording every write_file body; alerts are recorded
// instead of blocking. Also installs the in-page helpers below.
export async function installTestHost(page) {
  await page.run(() => {
    window.testHost = { saves: [], dialogPaths: [], alerts: [], cancelDialog: false };
    window.alert = (message) => window.testHost.alerts.push(String(message));
    const header = (headers, name) => (headers instanceof Headers ? headers.get(name) : headers && headers[name]);
    window.drevantoHost = {
      core: {
        async invoke(command, payload, options) {
          if (command === 'plugin:dialog|save') {
            const suggested = payload.options.defaultPath;
            window.testHost.dialogPaths.push(suggested);
            return window.testHost.cancelDialog ? null : `/home/user/Documents/${suggested}`;
          }
          if (command === 'plugin:fs|write_file') {
            const bytes = payload instanceof Uint8Array ? payload : new Uint8Array(payload);
            window.testHost.saves.push({ path: decodeURIComponent(header(options && options.headers, 'path')), bytes });
            return null;
          }
          throw new Error(`Command ${command} not allowed by ACL`);
        },
      },
    };
    window.testSavedText = (index) => new TextDecoder().decode(window.testHost.saves[index].bytes);
  });
  await installPageHelpers(page);
}

// Small helpers the in-page test code uses: picks, waits, progress and toasts.
export async function installPageHelpers(page) {
  await page.run((ceilingMs) => {
    // Makes `file` the only file of the input, as a pick would.
    window.testPick = (inputId, file) => {
      const transfer = new DataTransfer();
      transfer.items.add(file);
      const input = document.getElementById(inputId);
      input.files = transfer.files;
      input.dispatchEvent(new Event('change', { bubbles: true }));
    };
    // Resolves once `predicate` holds; the ceiling only guards against a hang.
    window.testWaitFor = (predicate, timeoutMs = ceilingMs) =>
      new Promise((resolve, reject) => {
        const started = Date.now();
        const poll = () => {
          if (predicate()) resolve();
          else if (Date.now() - started > timeoutMs) reject(new Error('timed out waiting'));
          else setTimeout(poll, 20);
        };
        poll();
      });
    window.testProgressHidden = () =>
      [...document.querySelectorAll('.win-progress')].every((el) => el.classList.contains('is-hidden'));
    window.testToasts = () =>
      [...document.querySelectorAll('#toastRoot .win-toast')].map((el) => el.textContent.trim());
  }, WAIT_CEILING_MS);
}

// Empties the store, the log and the recorded saves between tests.
export async function resetPage(page) {
  await page.run(async () => {
    await dbClear();
    await renderFileManager();
    localStorage.removeItem('vault-activity');
    window.testHost.saves.length = 0;
    window.testHost.dialogPaths.length = 0;
    window.testHost.alerts.length = 0;
    window.testHost.cancelDialog = false;
    document.getElementById('toastRoot').innerHTML = '';
  });
}

export async function typeInto(page, id, text) {
  const el = await page.driver.findElement(By.id(id));
  await el.clear();
  if (text) await el.sendKeys(text);
}

// WebKitWebDriver does not scroll the page's inner scrolling area, so bring the element in first.
export async function click(page, selector) {
  const el = await page.driver.findElement(By.css(selector));
  await page.driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', el);
  await el.click();
}

// Waits until the workflow started by a click on `buttonId` has ended and its progress box
// has gone (hiding it moves the layout, which would misplace the next click).
export async function waitForButtonIdle(page, buttonId) {
  await page.run(
    (id) =>
      window.testWaitFor(() => {
        const btn = document.getElementById(id);
        return !btn.disabled && !btn.querySelector('.win-btn__spinner') && window.testProgressHidden();
      }),
    buttonId,
  );
}

export { VAULT_FIELDS } from '../fixtures/records.mjs';
