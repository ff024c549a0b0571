// Injected by the startup bench into the test build of the shell: notes, on the page's wall
// clock, when the page first rendered, when the first-run guide appeared and when the media
// service first answered, then reports them with the shell's own start-up moments and quits.
// The bench's one line on standard input names what else to time:
//   {"mode":"first-run"}: nothing more (a fresh home; the guide ends the run);
//   {"mode":"import","paths":[...]}: the movies dropped onto the window, until every card has
//     its thumbnail (the guide is closed first);
//   {"mode":"returning","place":[...names]}: a stored library, until every card in view has
//     its thumbnail; then each named clip placed in turn into the first cell, until the cell
//     shows its picture, the film strip and the timeline have their frames.
//   {"mode":"playback","runs":[[path, copies]...],"seconds":s}: each movie played muted in
//     `copies` elements side by side (stage-slot sized, 200 × 356 at 300,80 of the page) for
//     `seconds`; the bench grabs the screen meanwhile and reads the frame numbers the movies
//     carry, so it sees what was shown.
(() => {
  const bridge = window.__tesselBridge;
  const now = () => performance.timeOrigin + performance.now();
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const seen = { injected: now(), thumbs: {}, previews: 0 };
  bridge.on('child-stdout', (event) => {
    if (!seen.serviceAnswer) seen.serviceAnswer = now();
    try {
      const answer = JSON.parse(event.line);
      if (answer.type === 'result' && answer.payload && typeof answer.payload.transcoded === 'boolean') {
        seen.previews += 1;
        seen.lastPreview = now();
      }
    } catch {
      // not a protocol line
    }
  });
  const look = () => {
    const root = document.getElementById('root');
    if (!seen.firstRender && root && root.childElementCount) seen.firstRender = now();
    if (!seen.splash && document.querySelector('[aria-label="Tessel 正在启动"]')) seen.splash = now();
    if (!seen.guide && document.querySelector('.first-run-overlay [role="dialog"]')) seen.guide = now();
    for (const card of document.querySelectorAll('.clip-card')) {
      const name = card.querySelector('.clip-name')?.textContent;
      if (name && !seen.thumbs[name] && card.querySelector('.clip-thumb-image')) seen.thumbs[name] = now();
    }
  };
  new MutationObserver(look).observe(document.documentElement, { childList: true, subtree: true });
  // Stretches when the page's one thread was busy (a 20 ms timer came more than 100 ms late).
  seen.stalls = [];
  let last = now();
  let sampling = true;
  const sample = () => {
    const t = now();
    if (t - last > 120) seen.stalls.push([Math.round(last), Math.round(t - last)]);
    last = t;
    if (sampling) setTimeout(sample, 20);
  };
  setTimeout(sample, 20);
  look();
  const until = async (test, limitMs) => {
    const since = now();
    while (!test()) {
      if (now() - since > limitMs) return false;
      await sleep(20);
    }
    return true;
  };
  const cards = () => Array.from(document.querySelectorAll('.clip-card'));
  // Cards ask for their pictures only near the visible part of the list (180 px either side).
  const visible = (card) => {
    const list = card.closest('.clip-list').getBoundingClientRect();
    const box = card.getBoundingClientRect();
    return box.bottom > list.top - 180 && box.top < list.bottom + 180;
  };
  const allThumbs = (count) => {
    const shown = cards();
    return shown.length >= count && shown.filter(visible).every((c) => c.querySelector('.clip-thumb-image'));
  };
  const key = (element, name) => {
    element.focus();
    element.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
  };

  // One clip into the first cell: the card chosen with Enter, then the cell with Enter (the
  // keyboard's way to place a clip). Times from the press on the cell.
  const place = async (name) => {
    const card = cards().find((c) => c.querySelector('.clip-name')?.textContent === name);
    const cell = document.querySelector('[data-collage-slot-id]');
    if (!card || !cell) return { name, error: 'no card or cell' };
    const video = () => cell.querySelector('video.motion-preview-video');
    const strip = () => document.querySelectorAll('.film-keyframe-incoming .film-keyframe-frames img').length;
    const timeline = () => document.querySelectorAll('.filmstrip-frames img').length;
    // The cell emptied first, so nothing of the clip before counts.
    if (video()) {
      key(cell, 'Delete');
      await until(() => !video() && strip() === 0 && timeline() === 0, 10000);
    }
    key(card, 'Enter');
    await sleep(100);
    const start = now();
    key(cell, 'Enter');
    const at = {};
    await until(() => {
      const v = video();
      const t = now() - start;
      if (v && !at.picture && v.readyState >= 2 && !v.seeking) at.picture = t;
      if (!at.strip && strip() >= 10) at.strip = t;
      if (!at.timeline && timeline() >= 24) at.timeline = t;
      return at.picture && at.strip && at.timeline;
    }, 60000);
    return { name, ...Object.fromEntries(Object.entries(at).map(([k, v]) => [k, Math.round(v)])) };
  };

  const play = async (path, copies, seconds) => {
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:300px;top:80px;z-index:2147483647;display:flex;gap:4px;background:#000';
    document.body.appendChild(box);
    const videos = [];
    for (let i = 0; i < copies; i += 1) {
      const video = document.createElement('video');
      video.muted = true;
      video.crossOrigin = 'anonymous';
      video.preload = 'auto';
      video.playsInline = true;
      video.style.cssText = 'width:200px;height:356px;object-fit:cover;display:block';
      box.appendChild(video);
      videos.push(video);
    }
    const url = bridge.assetBase + path.split('/').map(encodeURIComponent).join('/');
    await Promise.all(
      videos.map((video) => {
        const ready = new Promise((resolve) => video.addEventListener('canplaythrough', resolve, { once: true }));
        video.src = url;
        return Promise.race([ready, sleep(15000)]);
      }),
    );
    const start = now();
    await Promise.all(videos.map((video) => video.play().catch(() => {})));
    await sleep(seconds * 1000);
    const end = now();
    const width = videos[0].videoWidth;
    const advanced = videos.map((video) => video.currentTime);
    for (const video of videos) {
      video.pause();
      video.removeAttribute('src');
      video.load();
    }
    box.remove();
    await sleep(300);
    return { name: path.replace(/^.*\//, ''), copies, width, start, end, advanced };
  };

  const finish = async (extra) => {
    sampling = false;
    const nav = performance.getEntriesByType('navigation')[0];
    const paints = Object.fromEntries(performance.getEntriesByType('paint').map((p) => [p.name, performance.timeOrigin + p.startTime]));
    const shell = await bridge.invoke('test-startup-marks');
    await bridge.invoke('test-report', {
      kind: 'startup',
      timeOrigin: performance.timeOrigin,
      responseEnd: nav ? performance.timeOrigin + nav.responseEnd : null,
      domContentLoaded: nav ? performance.timeOrigin + nav.domContentLoadedEventEnd : null,
      paints,
      seen,
      shell,
      ...extra,
    });
    await bridge.invoke('exit_app');
  };

  (async () => {
    const given = JSON.parse((await bridge.invoke('test-wait-line')) || '{}');
    const mode = given.mode || 'first-run';
    if (mode === 'first-run') {
      await until(() => seen.guide && seen.serviceAnswer, 30000);
      return finish({ mode });
    }
    localStorage.setItem('tessel.onboarding.import-guide.v1', 'completed');
    await until(() => document.querySelector('.preview-stage'), 30000);
    if (mode === 'playback') {
      await until(() => !document.querySelector('[aria-label="Tessel 正在启动"]'), 30000);
      document.querySelector('.first-run-overlay [aria-label="关闭引导"]')?.click();
      const segments = [];
      for (const [path, copies] of given.runs) segments.push(await play(path, copies, given.seconds || 4));
      return finish({ mode, segments, screenX: window.screenX, screenY: window.screenY });
    }
    if (mode === 'import') {
      // Past the splash, as a person would drop them.
      await until(() => !document.querySelector('[aria-label="Tessel 正在启动"]'), 30000);
      document.querySelector('.first-run-overlay [aria-label="关闭引导"]')?.click();
      seen.dropped = now();
      bridge.__emit('file-drop', { kind: 'drop', paths: given.paths });
      await until(() => allThumbs(given.paths.length) && !document.querySelector('.material-import-status'), 180000);
      seen.imported = now();
      return finish({ mode, count: given.paths.length });
    }
    const count = JSON.parse(localStorage.getItem('tessel.project-media.v2') || '{"clips":[]}').clips.length;
    await until(() => allThumbs(count), 60000);
    seen.allThumbs = now();
    const placed = [];
    for (const name of given.place || []) placed.push(await place(name));
    return finish({ mode, count, placed });
  })().catch((error) => finish({ error: String(error) }));
})();
