// The internal bridge object: the one road from the page's scripts to the
// host. Injected first, in every frame, before any page script runs.
(function () {
  'use strict';
  if (window.__drevantoInternals) return;

  const listeners = new Map();
  let nextListenerId = 1;

  // Each call goes to the invoke relay (invoke-relay.js), which sends it to
  // the host and posts the answer back. Both hops are messages this window
  // posts to itself. The relay listens in the capture phase and stops its
  // calls there, so this listener (bubbling) never copies a call's body.
  const pendingCalls = new Map();
  let nextCallId = 1;
  const textEncoder = new TextEncoder();
  window.addEventListener('message', (event) => {
    const reply = event.source === window && event.data && event.data.drevantoInvokeReply;
    if (!reply) return;
    event.stopImmediatePropagation();
    const call = pendingCalls.get(reply.id);
    if (!call) return;
    pendingCalls.delete(reply.id);
    if (reply.ok) call.resolve(reply.text);
    else call.reject(reply.text);
  });

  function isRawBytes(payload) {
    return payload instanceof ArrayBuffer || ArrayBuffer.isView(payload);
  }

  // A copy of exactly the payload's bytes, handed to the relay whole (moved,
  // not copied again), so the caller's buffer stays the caller's.
  function copyOfBytes(payload) {
    if (payload instanceof ArrayBuffer) return new Uint8Array(payload.slice(0));
    const { buffer, byteOffset, byteLength } = payload;
    return new Uint8Array(buffer.slice(byteOffset, byteOffset + byteLength));
  }

  // Resolves with the JSON reply; rejects with the host's error text.
  async function invoke(command, payload, options) {
    const headers = Array.from(new Headers((options && options.headers) || {}));
    const raw = isRawBytes(payload);
    // JSON goes as its UTF-8 bytes, which move to the relay faster than a text
    // would. A payload JSON cannot show (a function) goes as an empty body,
    // which the host takes as {}.
    const body = raw
      ? copyOfBytes(payload)
      : textEncoder.encode(JSON.stringify(payload === undefined ? {} : payload) ?? '');
    const text = await new Promise((resolve, reject) => {
      const id = nextCallId++;
      pendingCalls.set(id, { resolve, reject });
      const call = { id, command: String(command), headers, body, raw };
      window.postMessage({ drevantoInvokeCall: call }, '*', [body.buffer]);
    });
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
