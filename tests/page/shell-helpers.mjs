// Helpers shared by the shell's page tests.

// Sizes the browser window so that the page's viewport is width x height: the window
// frame (toolbars, borders) takes some pixels, measured and added back.
export async function setViewport(page, width, height) {
  const win = page.driver.manage().window();
  let rect = { width, height };
  for (let attempt = 0; attempt < 3; attempt++) {
    await win.setRect(rect);
    const inner = await page.run(
      () =>
        new Promise((resolve) => requestAnimationFrame(() => resolve({ w: window.innerWidth, h: window.innerHeight }))),
    );
    if (inner.w === width && inner.h === height) return;
    rect = { width: rect.width + width - inner.w, height: rect.height + height - inner.h };
  }
  throw new Error(`viewport did not reach ${width}x${height}`);
}

// Lays out the create and open fields and zones that the shell's aids bind to, unless
// the page already has them, and binds them the way start-up does.
export async function ensureFormFixture(page) {
  await page.run(() => {
    if (document.getElementById('dropzone')) return;
    const createView = document.querySelector('.win-view[data-view="create"]');
    const openView = document.querySelector('.win-view[data-view="open"]');
    createView.insertAdjacentHTML(
      'beforeend',
      `<label class="win-dropzone" id="dropzone"><input type="file" id="fileInput" class="is-hidden"><span class="win-dropzone__title">drop</span><p class="win-dropzone__filename is-hidden" id="createFileName"></p></label>
       <div class="win-field__row"><input type="password" id="password"><button type="button" class="win-field__reveal" data-toggle-for="password">eye</button></div>
       <div class="win-strength" id="passwordStrength"><span class="win-strength__bar"></span><span class="win-strength__bar"></span><span class="win-strength__bar"></span><span class="win-strength__bar"></span></div>
       <div class="win-field__row"><input type="password" id="confirmPassword"><button type="button" class="win-field__reveal" data-toggle-for="confirmPassword">eye</button></div>
       <p class="win-field__hint" id="passwordMatchHint"></p>`,
    );
    openView.insertAdjacentHTML(
      'beforeend',
      `<label class="win-dropzone" id="dropzoneOpen"><input type="file" id="vaultInput" accept=".vault" class="is-hidden"><span class="win-dropzone__title">drop</span><p class="win-dropzone__filename is-hidden" id="openFileName"></p></label>`,
    );
    setupPasswordAids();
    setupDropzones();
  });
}
