// Test-only: what the window tests' probe scripts share. The probing shell (probe-main.cpp)
// puts it in front of every probe script, the two inside one block, so these names belong to
// the probe and never reach the page. It only declares: what a probe does is all its own.
//
// A probe talks to its driver over the bridge: "test-report" writes one JSON line on the
// shell's stdout, "test-wait-line" waits for the driver's next line. Real X input: the probe
// finds where things are on the screen and asks the driver to run xdotool.
const bridge = window.__tesselBridge;
const report = (record) => bridge.invoke('test-report', record);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Looks every 50 ms, `tries` times at most, and names what it waited for when it gives up.
const until = async (what, test, tries = 1200) => {
  for (let i = 0; i < tries; i += 1) {
    const value = test();
    if (value) return value;
    await sleep(50);
  }
  throw new Error(`gave up waiting for ${what}`);
};
const step = (name) => report({ kind: 'step', name });
// One xdotool command line run by the driver, with the probe waiting until it has run
// ("type" takes the rest of the line as its text, so it always ends a request).
const input = async (...args) => {
  await report({ kind: 'input', args: args.map(String) });
  await bridge.invoke('test-wait-line');
};
// An xdotool look the driver answers with its exit code: true when it found something.
const query = async (...args) => {
  await report({ kind: 'query', args: args.map(String) });
  return (await bridge.invoke('test-wait-line')).trim() === '0';
};
// Page coordinates become screen coordinates by the offset the pointer showed: the pointer is
// moved twice and the page sees where it is.
let offset = null;
const locatePage = async () => {
  const seen = new Promise((resolve) =>
    window.addEventListener('mousemove', (e) => resolve({ x: e.screenX - e.clientX, y: e.screenY - e.clientY }), { once: true }),
  );
  await input('mousemove', '700', '400', 'sleep', '0.1', 'mousemove', '720', '410');
  offset = await seen;
};
// A point of an element on the screen, at fractions of its width and height.
const screenPoint = (element, fx = 0.5, fy = 0.5) => {
  const box = element.getBoundingClientRect();
  return [Math.round(offset.x + box.left + box.width * fx), Math.round(offset.y + box.top + box.height * fy)];
};
const click = async (element, fx, fy) => {
  const [x, y] = screenPoint(element, fx, fy);
  await input('mousemove', x, y, 'sleep', '0.1', 'click', '1');
};
const button = (name) =>
  Array.from(document.querySelectorAll('button')).find((b) => b.getAttribute('aria-label') === name || b.textContent.trim() === name);
// The colour in the middle of a picture or video, drawn onto a canvas: it stays readable
// only when the element was loaded for CORS and the server allowed the page's origin.
const middle = (element) => {
  const canvas = document.createElement('canvas');
  canvas.width = 8;
  canvas.height = 8;
  const context = canvas.getContext('2d');
  context.drawImage(element, 0, 0, 8, 8);
  return Array.from(context.getImageData(4, 4, 1, 1).data.slice(0, 3));
};
// A local file as the page asks the file server for it.
const assetUrl = (path) => bridge.assetBase + path.split('/').map(encodeURIComponent).join('/');
// A plain load of a movie through the file server, for CORS; `loaded` settles with the first
// data's event or the error's. The media framework's first start in a fresh home can take
// longer than a thumbnail may, so the probes load one movie first.
const loadMovie = (path) => {
  const video = document.createElement('video');
  video.muted = true;
  video.crossOrigin = 'anonymous';
  const loaded = new Promise((resolve) => {
    video.addEventListener('loadeddata', resolve, { once: true });
    video.addEventListener('error', resolve, { once: true });
  });
  video.src = assetUrl(path);
  return { video, loaded };
};
