// Injected by pantile at document start into the page's top frame, in the script world
// "tessel" of its own: the only place the "tessel" message handler exists. No other frame
// and no script of the page can post to the native side directly; the page's bridge
// (bootstrap.js) hands its commands over as DOM events of the top document, which only the
// top frame's own scripts can send, and gets the answers back the same way.
(() => {
  'use strict';
  if (window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessel;
  if (!handler) return;
  const messageOf = (reason) => {
    if (reason instanceof Error) return reason.message;
    if (typeof reason === 'string') return reason;
    return (reason && reason.message) || String(reason);
  };
  // After a press, a scroll, or a drop the shell announces, the shell keeps tooltips back
  // until the page has seen the pointer move: until then WebKit's tooltip belongs to where
  // the pointer was, not to what lies under it now. WebKit sends moves of its own where the
  // pointer stands (after a scroll, or when a click changed what lies under it); those are no
  // move of the pointer, so a hold that knows where the pointer stood waits for a real one.
  let awaitingMove = false;
  let heldAt = null;
  const awaitMove = (event) => {
    awaitingMove = true;
    heldAt = event && typeof event.screenX === 'number' ? [event.screenX, event.screenY] : null;
  };
  globalThis.__tesselAwaitMove = (x, y) => awaitMove(typeof x === 'number' ? { screenX: x, screenY: y } : null);
  document.addEventListener('mousedown', awaitMove, true);
  document.addEventListener('wheel', awaitMove, { capture: true, passive: true });
  document.addEventListener(
    'mousemove',
    (event) => {
      if (!awaitingMove) return;
      if (heldAt && Math.abs(event.screenX - heldAt[0]) < 1 && Math.abs(event.screenY - heldAt[1]) < 1) return;
      awaitingMove = false;
      heldAt = null;
      handler.postMessage({ pointerMoved: true, at: [event.screenX, event.screenY] }).catch(() => {});
    },
    true,
  );

  document.addEventListener('tessel-bridge-request', (event) => {
    let request;
    try {
      request = JSON.parse(String(event.detail));
    } catch {
      return;
    }
    if (!request || typeof request !== 'object') return;
    const answer = (reply) => {
      document.dispatchEvent(new CustomEvent('tessel-bridge-reply', { detail: JSON.stringify({ id: request.id, ...reply }) }));
    };
    try {
      handler
        .postMessage({ cmd: String(request.cmd), args: request.args === undefined ? {} : request.args })
        .then(
          (reply) => {
            if (reply && typeof reply === 'object' && 'deferred' in reply) {
              later(reply.deferred, answer);
            } else {
              answer(settlement(reply));
            }
          },
          (reason) => answer({ error: messageOf(reason) }),
        );
    } catch (reason) {
      answer({ error: messageOf(reason) });
    }
  });

  // The shell answers at once {value} while it handles a command, or {deferred: ticket} when
  // the answer comes later: then it calls __tesselSettle(ticket, {value} or {error}) in this
  // world. Both go out in order, so the settlement normally finds its command waiting; one
  // that comes first is kept for it.
  const settlement = (reply) => {
    if (reply && typeof reply === 'object' && 'error' in reply) return { error: String(reply.error) };
    const value = reply && typeof reply === 'object' ? reply.value : undefined;
    return { value: value === undefined ? null : value };
  };
  const waiting = new Map();
  const early = new Map();
  const later = (ticket, answer) => {
    if (early.has(ticket)) {
      const reply = early.get(ticket);
      early.delete(ticket);
      answer(settlement(reply));
    } else {
      waiting.set(ticket, answer);
    }
  };
  globalThis.__tesselSettle = (ticket, reply) => {
    const answer = waiting.get(ticket);
    if (answer) {
      waiting.delete(ticket);
      answer(settlement(reply));
    } else {
      early.set(ticket, reply);
    }
  };
})();
