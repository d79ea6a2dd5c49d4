// The fs module of the global bridge object.
(function () {
  'use strict';
  if (!window.drevantoHost) return;
  const invoke = window.__drevantoInternals.invoke;
  window.drevantoHost.fs = Object.freeze({
    // `data` is a Uint8Array or ArrayBuffer; the path travels percent-encoded.
    writeFile: (path, data, options = {}) =>
      invoke('plugin:fs|write_file', data, {
        headers: { path: encodeURIComponent(path), options: JSON.stringify(options) },
      }),
  });
})();
