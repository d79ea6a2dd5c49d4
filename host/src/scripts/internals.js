// The internal bridge object: the one road from the page's scripts to the
// host. Injected first, in every frame, before any page script runs.
(function () {
  'use strict';
  if (window.__drevantoInternals) return;

  const INVOKE_URL = 'ipc://localhost/';
  // Taken now, so that a page replacing fetch later cannot see the traffic.
  const nativeFetch = window.fetch.bind(window);
  const listeners = new Map();
  let nextListenerId = 1;

  function isRawBytes(payload) {
    return payload instanceof ArrayBuffer || ArrayBuffer.isView(payload);
  }

  // Resolves with the JSON reply; rejects with the host's error text.
  async function invoke(command, payload, options) {
    const headers = new Headers((options && options.headers) || {});
    let body;
    if (isRawBytes(payload)) {
      headers.set('Content-Type', 'application/octet-stream');
      body = payload;
    } else {
      headers.set('Content-Type', 'application/json');
      body = JSON.stringify(payload === undefined ? {} : payload);
    }
    let response;
    let text;
    try {
      response = await nativeFetch(INVOKE_URL + encodeURIComponent(command), {
        method: 'POST',
        headers,
        body,
      });
      text = await response.text();
    } catch (error) {
      throw String((error && error.message) || error);
    }
    if (!response.ok) throw text;
    return text === '' ? null : JSON.parse(text);
  }

  // Host events (the native drag steps) reach the page's listeners here.
  function listen(event, handler) {
    const id = nextListenerId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return function unlisten() {
      const handlers = listeners.get(event);
      if (handlers) handlers.delete(id);
    };
  }

  function emit(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of Array.from(handlers.values())) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, '__drevantoInternals', {
    value: Object.freeze({ invoke, listen, emit }),
    writable: false,
    configurable: false,
  });
})();
