// The opener module of the global bridge object.
(function () {
  'use strict';
  if (!window.drevantoHost) return;
  const invoke = window.__drevantoInternals.invoke;
  window.drevantoHost.opener = Object.freeze({
    openUrl: (url) => invoke('plugin:opener|open_url', { url: String(url) }),
  });
})();
