import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { By, Key } from 'selenium-webdriver';
import { listAssets } from '../../scripts/asset-manifest.mjs';
import { startAssetServer } from '../page/harness.mjs';
import { startApp, tempDir } from './app.mjs';

let app;
before(async () => {
  app = await startApp({ dataHome: tempDir('data') });
});
after(() => app?.close());

const activeView = () => app.run(() => document.querySelector('.win-view.is-active').dataset.view);

async function pressCtrl(key) {
  await app.driver.actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform();
}

test('the window "main" opens at 800 by 600 on the page from the asset table', async () => {
  assert.deepEqual(await app.driver.manage().window().getRect(), { x: 0, y: 0, width: 800, height: 600 });
  const page = await app.run(() => ({
    url: location.href,
    viewport: [innerWidth, innerHeight],
    secure: isSecureContext,
    bridge: typeof (window.drevantoHost && window.drevantoHost.core && window.drevantoHost.core.invoke),
  }));
  assert.equal(page.url, 'drevanto://localhost/index.html');
  assert.deepEqual(page.viewport, [800, 600]);
  assert.equal(page.secure, true);
  assert.equal(page.bridge, 'function');
});

test('every asset is served with one content type by the application and by the page-test server', async () => {
  const keys = listAssets(tempDir('assets')).map(([key]) => key);
  const server = await startAssetServer();
  try {
    const typeOf = (response) => [response.status, response.headers.get('content-type')];
    const fromTestServer = await Promise.all(keys.map(async (key) => typeOf(await fetch(server.base + key))));
    const fromApplication = await app.run(
      (list) =>
        Promise.all(
          list.map(async (key) => {
            const response = await fetch(key);
            return [response.status, response.headers.get('content-type')];
          }),
        ),
      keys,
    );
    const byKey = (types) => Object.fromEntries(keys.map((key, i) => [key, types[i]]));
    assert.deepEqual(byKey(fromApplication), byKey(fromTestServer));
    assert.deepEqual(new Set(fromApplication.map(([status]) => status)), new Set([200]));
  } finally {
    await server.close();
  }
});

test('at 800 by 600 the navigation, the title-bar search and the details panel are hidden', async () => {
  for (const css of ['.win-nav', '#globalSearch', '.win-details']) {
    const shown = await Promise.all((await app.driver.findElements(By.css(css))).map((el) => el.isDisplayed()));
    assert.ok(shown.length > 0, `${css} exists`);
    assert.deepEqual(shown.filter(Boolean), [], `${css} is hidden`);
  }
});

test('only Ctrl+N and Ctrl+O switch views in the narrow layout', async () => {
  assert.equal(await activeView(), 'create');
  await pressCtrl('o');
  assert.equal(await activeView(), 'open');
  await pressCtrl('n');
  assert.equal(await activeView(), 'create');
  await pressCtrl('o');
  // Ctrl+F aims at the hidden title-bar search; plain letters and other shortcuts do nothing either.
  for (const key of ['f', 'm', 'p', 'a']) await pressCtrl(key);
  await app.driver.actions().sendKeys('n').perform();
  assert.equal(await activeView(), 'open');
});
