// The global bridge object and the shell's modules. Thin wrappers over the
// internal bridge; the dialog, fs and opener modules are added by their own
// scripts.
(function () {
  'use strict';
  const internals = window.__drevantoInternals;
  const invoke = internals.invoke;
  const WINDOW_LABEL = 'main';

  const windowHandle = Object.freeze({
    label: WINDOW_LABEL,
    title: () => invoke('plugin:window|title', { label: WINDOW_LABEL }),
    innerSize: () => invoke('plugin:window|inner_size', { label: WINDOW_LABEL }),
    isMaximized: () => invoke('plugin:window|is_maximized', { label: WINDOW_LABEL }),
    isFullscreen: () => invoke('plugin:window|is_fullscreen', { label: WINDOW_LABEL }),
  });
  const webviewHandle = Object.freeze({ label: WINDOW_LABEL, window: windowHandle });

  const host = {
    core: Object.freeze({ invoke }),
    event: Object.freeze({
      listen: (event, handler) => Promise.resolve(internals.listen(event, handler)),
      once: (event, handler) => {
        const unlisten = internals.listen(event, (message) => {
          unlisten();
          handler(message);
        });
        return Promise.resolve(unlisten);
      },
    }),
    app: Object.freeze({
      getName: () => invoke('plugin:app|name'),
      getVersion: () => invoke('plugin:app|version'),
      getIdentifier: () => invoke('plugin:app|identifier'),
      getShellVersion: () => invoke('plugin:app|shell_version'),
    }),
    window: Object.freeze({ getCurrentWindow: () => windowHandle }),
    webview: Object.freeze({ getCurrentWebview: () => webviewHandle }),
    webviewWindow: Object.freeze({ getCurrentWebviewWindow: () => windowHandle }),
    path: Object.freeze({ sep: '/', delimiter: ':' }),
    image: Object.freeze({}),
    menu: Object.freeze({}),
    tray: Object.freeze({}),
  };
  window.drevantoHost = host;
})();
