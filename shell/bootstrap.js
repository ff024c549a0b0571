// Injected by pantile at document start into the page's top frame: the page's only way to
// the native side. `invoke` sends one command and settles with its answer; refusals and
// failures reject with an Error carrying the text. `on` subscribes to events the shell
// sends (child output and exit, dropped files). Commands go to the shell's own script world
// (bridge-world.js) as events of this document, the answers come back the same way.
(() => {
  'use strict';
  if (window.top !== window || window.__tesselBridge) return;

  const listeners = new Map();
  const toError = (reason) => {
    if (reason instanceof Error) return reason;
    if (typeof reason === 'string') return new Error(reason);
    return new Error((reason && reason.message) || String(reason));
  };

  const pending = new Map();
  let nextId = 1;
  const dispatch = EventTarget.prototype.dispatchEvent.bind(document);
  document.addEventListener('tessel-bridge-reply', (event) => {
    let reply;
    try {
      reply = JSON.parse(String(event.detail));
    } catch {
      return;
    }
    const waiting = reply && pending.get(reply.id);
    if (!waiting) return;
    pending.delete(reply.id);
    if ('error' in reply) {
      waiting.reject(new Error(String(reply.error)));
    } else {
      waiting.resolve(reply.value);
    }
  });

  const bridge = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        let detail;
        const id = nextId++;
        try {
          detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
        } catch (reason) {
          reject(toError(reason));
          return;
        }
        pending.set(id, { resolve, reject });
        dispatch(new CustomEvent('tessel-bridge-request', { detail }));
      });
    },
    on(event, cb) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => cb(payload);
      listeners.get(name).add(entry);
      return () => {
        const set = listeners.get(name);
        if (set) set.delete(entry);
      };
    },
    assetBase: __TESSEL_ASSET_BASE__,
    // True where GL is only Mesa's software rasteriser: the web view then composites on the
    // processor, and the page leaves out what would be drawn anew with every frame for nothing.
    softwareGl: __TESSEL_SOFTWARE_GL__,
  };
  // The shell delivers events through this; it is not part of the page's API.
  Object.defineProperty(bridge, '__emit', {
    value(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const cb of Array.from(set)) {
        try {
          cb(payload);
        } catch (error) {
          console.error(error);
        }
      }
    },
  });
  Object.freeze(bridge);
  Object.defineProperty(window, '__tesselBridge', { value: bridge, enumerable: false, configurable: false, writable: false });

  // Outside addresses clicked in the page open in the user's applications, never in the
  // window: links meant for a new window, or clicked with Ctrl or Shift.
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.target instanceof Element ? event.target.closest('a') : null;
    if (!anchor || !anchor.getAttribute('href')) return;
    if (anchor.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(anchor.href, window.location.href);
    } catch {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    bridge.invoke('open-url', { url: url.href }).catch((error) => console.error(error));
  });
})();
