// Run by window-soak.mjs --count in the test build of the shell, in every session: what the
// page holds that can keep the web process's memory, one "count" line every 20 s. The page's
// own code is not touched; the probe watches the elements and object URLs it makes from the
// outside (document.createElement and URL.createObjectURL wrapped at the document's end, before
// the page has made a media element or a canvas):
//   videos: made, not yet collected, in the document, holding a player (networkState is not
//     NETWORK_EMPTY: a src loaded and not let go), holding one out of the document, playing;
//   canvases: made, not yet collected, in the document, with a WebGL context, their pixels in
//     MB at 4 bytes a pixel; images in the document and the MB of their data: URLs;
//   objectUrls: made and not revoked; nodes: the document's elements.
// "Not yet collected" is what JavaScriptCore has not freed yet: garbage counts until a collection.
(() => {
  const kinds = ['video', 'canvas', 'img'];
  const made = Object.fromEntries(kinds.map((k) => [k, 0]));
  const seen = Object.fromEntries(kinds.map((k) => [k, new Set()]));
  const gl = new WeakSet();
  const note = (element) => {
    const tag = element && element.localName;
    if (!kinds.includes(tag)) return element;
    made[tag] += 1;
    seen[tag].add(new WeakRef(element));
    return element;
  };
  const create = Document.prototype.createElement;
  Document.prototype.createElement = function (...args) {
    return note(create.apply(this, args));
  };
  const createNS = Document.prototype.createElementNS;
  Document.prototype.createElementNS = function (...args) {
    return note(createNS.apply(this, args));
  };
  const getContext = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
    const context = getContext.call(this, type, ...rest);
    if (context && /webgl/.test(String(type))) gl.add(this);
    return context;
  };
  const urls = new Set();
  let urlsMade = 0;
  const createUrl = URL.createObjectURL;
  URL.createObjectURL = function (object) {
    const url = createUrl.call(URL, object);
    urls.add(url);
    urlsMade += 1;
    return url;
  };
  const revokeUrl = URL.revokeObjectURL;
  URL.revokeObjectURL = function (url) {
    urls.delete(url);
    return revokeUrl.call(URL, url);
  };

  const living = (kind) => {
    const list = [];
    for (const ref of seen[kind]) {
      const element = ref.deref();
      if (element) list.push(element);
      else seen[kind].delete(ref);
    }
    return list;
  };
  const mb = (n) => Math.round(n / 1048576 * 10) / 10;
  const count = () => {
    const videos = living('video');
    const holding = videos.filter((v) => v.networkState !== HTMLMediaElement.NETWORK_EMPTY);
    const canvases = living('canvas');
    const images = Array.from(document.images);
    return {
      kind: 'count',
      videos: {
        made: made.video,
        alive: videos.length,
        connected: videos.filter((v) => v.isConnected).length,
        holding: holding.length,
        holdingDetached: holding.filter((v) => !v.isConnected).length,
        playing: videos.filter((v) => !v.paused).length,
      },
      canvases: {
        made: made.canvas,
        alive: canvases.length,
        connected: canvases.filter((c) => c.isConnected).length,
        webgl: canvases.filter((c) => gl.has(c)).length,
        pixelsMb: mb(canvases.reduce((sum, c) => sum + c.width * c.height * 4, 0)),
      },
      images: { connected: images.length, dataUrlMb: mb(images.reduce((sum, i) => sum + (i.src.startsWith('data:') ? i.src.length : 0), 0)) },
      objectUrls: { made: urlsMade, open: urls.size },
      nodes: document.getElementsByTagName('*').length,
    };
  };
  const tick = async () => {
    try {
      await report(count());
    } catch {
      // The bridge is busy or gone: the next tick tries again.
    }
    setTimeout(tick, 20000);
  };
  setTimeout(tick, 5000);
})();
