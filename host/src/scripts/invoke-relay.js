// The invoke relay: the one sender of invoke requests to the host. It runs in
// a script world of its own, which the page's scripts cannot reach, so the
// token that lets the host read a request's body never leaves it, and every
// body it sends is bytes (JSON as its UTF-8): a Blob, a File or a FormData holding one as
// a body would end the host inside the engine's body getter. The internal
// bridge object hands it each call as a message the window posts to itself.
// (A message port would be private, but the engine routes every port message
// through another process: several times slower.)
(function () {
  'use strict';
  const INVOKE_URL = 'ipc://localhost/';
  const TOKEN = '@BRIDGE_TOKEN@';

  async function send(call) {
    if (!(call.body instanceof Uint8Array)) throw 'an invoke payload travels as bytes';
    const headers = new Headers(call.headers);
    headers.set('Content-Type', call.raw ? 'application/octet-stream' : 'application/json');
    headers.set('Bridge-Token', TOKEN);
    const sent = fetch(INVOKE_URL + encodeURIComponent(String(call.command)), {
      method: 'POST',
      headers,
      body: call.body,
    });
    // The request copied the body when it was made: the bytes moved here (a key, among
    // them) are zeroed, then freed now rather than at some later collection (file pieces
    // are megabytes each).
    call.body.fill(0);
    if (typeof call.body.buffer.transfer === 'function') call.body.buffer.transfer(0);
    const response = await sent;
    return { ok: response.ok, text: await response.text() };
  }

  async function relay(call) {
    let reply;
    try {
      reply = await send(call);
    } catch (error) {
      reply = { ok: false, text: String((error && error.message) || error) };
    }
    window.postMessage({ drevantoInvokeReply: { id: call.id, ok: reply.ok, text: reply.text } }, '*');
  }

  window.addEventListener(
    'message',
    (event) => {
      const call = event.source === window && event.data && event.data.drevantoInvokeCall;
      if (!call) return;
      event.stopImmediatePropagation();
      relay(call);
    },
    true,
  );
})();
