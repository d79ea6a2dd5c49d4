// Links to http, https, mailto and tel that would open a new window go to the
// desktop's default handler instead.
(function () {
  'use strict';
  const EXTERNAL_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event
      .composedPath()
      .find((node) => typeof node.nodeName === 'string' && node.nodeName.toUpperCase() === 'A');
    if (!anchor || !anchor.href) return;
    if (anchor.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(anchor.href);
    } catch (_) {
      return;
    }
    if (!EXTERNAL_SCHEMES.includes(url.protocol)) return;
    event.preventDefault();
    window.__drevantoInternals.invoke('plugin:opener|open_url', { url: url.toString() }).catch(() => {});
  });
})();
