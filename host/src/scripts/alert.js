// alert becomes a native message box that does not hold the page up;
// confirm asks the host asynchronously.
(function () {
  'use strict';
  const invoke = window.__drevantoInternals.invoke;
  window.alert = function (message) {
    invoke('plugin:dialog|message', { message: String(message) }).catch(() => {});
  };
  window.confirm = async function (message) {
    return invoke('plugin:dialog|confirm', { message: String(message) });
  };
})();
