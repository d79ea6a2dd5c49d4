// The dialog module of the global bridge object.
(function () {
  'use strict';
  if (!window.drevantoHost) return;
  const invoke = window.__drevantoInternals.invoke;
  window.drevantoHost.dialog = Object.freeze({
    save: (options = {}) => invoke('plugin:dialog|save', { options }),
    open: (options = {}) => invoke('plugin:dialog|open', { options }),
    message: (message, options = {}) => {
      const title = typeof options === 'string' ? options : options.title;
      return invoke('plugin:dialog|message', { message: String(message), title });
    },
  });
})();
