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
//   {"mode":"stage","paths":[...],"duration":ms,"passes":n,"copying":[...]}: the movies (one to three) dropped
//     onto the window, the three-column template chosen and each movie placed into a cell in
//     turn, the Live duration set; then the cells' places on the screen are reported, and once
//     the bench answers with a line (it grabs the screen from then on), `passes` passes by
//     Space and one replay after an edit (the Live duration changed) are played; each pass's
//     press, the stage's playhead and state as they changed, and the motion videos' times on
//     every animation frame and their events are reported. The movies of `copying`, when
//     given, are sent to the window's service as preview requests when the passes begin (a
//     folder being imported), and when each was answered is reported.
//   {"mode":"strips","paths":[...],"changeTo":ms}: each movie dropped onto the window (one run,
//     one movie, usually) and, once its card has its picture, placed into the empty slot: ms
//     from the press until the cell shows a picture, each frame of the film strip and of the
//     timeline appears, and the stage's replay pass starts and ends; then its timing changed
//     in steps (the start to 1 s, the Live duration to `changeTo` (5 s unless given) and back
//     to 3 s, the start to 2, 0.5, 1.5 and 2.5 s, the clip cleared and placed again), each
//     watched until the film strip shows it whole. The hidden videos the frames are drawn from are traced meanwhile (when each was
//     given its clip, had its first frame, and each seek), and so are the frames drawn (by
//     canvas size).
//   {"mode":"indicator","paths":[...],"seconds":s}: the movies dropped onto the window, their
//     requests to the media service held back (never sent), so the import stays busy with
//     nothing else on the page changing: only the import indicator moves. Once it has moved
//     for two seconds, the `seconds` (15 unless given) it is measured over are reported as
//     `from` and `to` on the page's wall clock (the bench reads the processors' time
//     meanwhile). With "rest": true nothing is dropped: the window at rest. With "exporting":
//     true, a real export instead: the first movie placed into the single cell, the Live
//     duration set to `durationMs` (10 s unless given), then exported to `folder` (the probe
//     answers the folder dialog), measured from the export dialog's "正在导出" until its
//     success view. With "cells" (three paths), those clips are placed into the three-column
//     template first and the first cell chosen (the indicator then moves over three filled
//     cells); with "photos" as well, an export to Photos takes the drop's place, its render held
//     back and the service's first report ("requestingPhotoPermission") given instead: the
//     export dialog waiting for the permission answer. With "ready", the page's question for a
//     staged update is answered with one, so the update capsule shows "ready to install".
//     "inject" is a style added before measuring; with "gl" the page reports when it measures.
(() => {
  const bridge = window.__tesselBridge;
  const now = () => performance.timeOrigin + performance.now();
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const seen = { injected: now(), thumbs: {}, previews: 0 };
  // The page asks the service for an update staged before as it starts. The request waits here
  // until the bench's line is read: with "ready" (indicator mode) the probe answers it with a
  // staged update, so the capsule shows "ready to install"; otherwise it goes on unchanged.
  const stagedAsks = [];
  let answerStaged = null;
  const passedOn = new WeakSet();
  window.addEventListener(
    'tessel-bridge-request',
    (event) => {
      if (passedOn.has(event)) return;
      let request;
      try {
        request = JSON.parse(String(event.detail));
      } catch {
        return;
      }
      if (request?.cmd !== 'child-write' || !String(request.args?.data).includes('"getStagedUpdate"')) return;
      event.stopImmediatePropagation();
      if (answerStaged) answerStaged(request);
      else stagedAsks.push(request);
    },
    true,
  );
  const passOn = (request) => {
    const event = new CustomEvent('tessel-bridge-request', { detail: JSON.stringify(request) });
    passedOn.add(event);
    document.dispatchEvent(event);
  };
  // A bridge request answered by the probe, and a line as if from the service.
  const reply = (id, value) => document.dispatchEvent(new CustomEvent('tessel-bridge-reply', { detail: JSON.stringify({ id, value }) }));
  const serviceSays = (request, answer) => {
    const { requestId } = JSON.parse(String(request.args.data).trim().split('\n')[0]);
    reply(request.id, null);
    bridge.__emit('child-stdout', { pid: request.args.pid, line: JSON.stringify({ requestId, ...answer }) });
  };
  const stagedFor = (given) => {
    answerStaged = given.ready
      ? (request) => serviceSays(request, { type: 'result', payload: { version: '99.0.0', stagedAppPath: `${given.folder}/Tessel.app` } })
      : passOn;
    for (const request of stagedAsks.splice(0)) answerStaged(request);
  };
  // Preview copies the bench asks the window's service for itself (stage mode's `copying`).
  const copies = { sent: 0, sentAt: null, answered: [] };
  bridge.on('child-stdout', (event) => {
    if (!seen.serviceAnswer) seen.serviceAnswer = now();
    seen.servicePid = event.pid;
    try {
      const answer = JSON.parse(event.line);
      if (String(answer.requestId).startsWith('bench-copy-')) {
        if (answer.type !== 'progress') copies.answered.push([now(), answer.type]);
        return;
      }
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
  // The Live duration of every cell, as the timeline's choice sets it (shown once a cell is chosen).
  const chooseDuration = (ms) => {
    const select = document.querySelector('select[aria-label="所有画格的 Live 时长"]');
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, String(ms));
    select.dispatchEvent(new Event('change', { bubbles: true }));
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

  // Past the splash, the movies dropped as a person would, until every card has its picture
  // and every preview was answered.
  const importDropped = async (paths) => {
    await until(() => !document.querySelector('[aria-label="Tessel 正在启动"]'), 30000);
    document.querySelector('.first-run-overlay [aria-label="关闭引导"]')?.click();
    seen.dropped = now();
    bridge.__emit('file-drop', { kind: 'drop', paths });
    const count = paths.length;
    if (!(await until(() => allThumbs(count) && seen.previews >= count && !document.querySelector('.material-import-status'), 300000))) {
      throw new Error(`import: ${cards().length} cards, ${seen.previews} previews`);
    }
    seen.imported = now();
  };

  // The clips of `paths` imported and placed into the three-column template's cells in turn,
  // each until its motion video has its data. Returns the cells as they stand.
  const placeInCells = async (paths) => {
    await importDropped(paths);
    document.querySelector('.template-card[aria-label^="垂直三拼"]')?.click();
    await until(() => document.querySelectorAll('[data-collage-slot-id]').length === 3, 10000);
    const cells = () => Array.from(document.querySelectorAll('[data-collage-slot-id]'));
    for (const [i, path] of paths.entries()) {
      const name = path.replace(/^.*\//, '');
      const card = cards().find((c) => c.querySelector('.clip-name')?.textContent === name);
      const cell = cells()[i];
      key(card, 'Enter');
      await sleep(100);
      key(cell, 'Enter');
      if (!(await until(() => cell.querySelector('video.motion-preview-video')?.readyState >= 2, 60000))) throw new Error(`${name} not shown`);
    }
    return cells;
  };

  // The stage's passes, as the bench times them against what it grabs off the screen.
  const stage = async (given) => {
    const cells = await placeInCells(given.paths);
    const names = given.paths.map((p) => p.replace(/^.*\//, ''));
    const stageElement = document.querySelector('.preview-stage');
    const state = () => stageElement.getAttribute('data-playback');
    const setDuration = (ms) => {
      key(cells()[0], 'Enter');
      chooseDuration(ms);
      document.activeElement?.blur();
    };
    const rest = async () => {
      await until(() => state() === 'cover', 60000);
      await sleep(1500);
      await until(() => state() === 'cover', 60000);
    };
    setDuration(given.duration || 5000);
    // Its replay first: it starts once every video shows its frame.
    await until(() => state() === 'playing', 30000);
    await rest();
    // Where each cell's movie is, in the page's pixels (the window's origin is the page's).
    const motion = () => cells().map((cell) => cell.querySelector('video.motion-preview-video'));
    await until(() => motion().every((v) => !v || v.videoWidth > 0), 30000);
    const videos = motion();
    const box = (r) => ({ left: r.left, top: r.top, width: r.width, height: r.height });
    await bridge.invoke('test-report', {
      kind: 'geometry',
      screenX: window.screenX,
      screenY: window.screenY,
      slots: videos.map((video, i) => ({
        name: names[i] ?? null,
        video: video ? box(video.getBoundingClientRect()) : null,
        cell: box(cells()[i].getBoundingClientRect()),
        videoWidth: video?.videoWidth ?? 0,
        videoHeight: video?.videoHeight ?? 0,
      })),
    });
    await bridge.invoke('test-wait-line');
    // A folder of clips being imported meanwhile: the window's own service is asked for a
    // preview copy of each, as an import asks, while the passes play.
    if (given.copying?.length) {
      const lines = given.copying.map((path, i) => JSON.stringify({ requestId: `bench-copy-${i}`, action: 'preparePreview', payload: { path } }));
      copies.sent = lines.length;
      copies.sentAt = now();
      await bridge.invoke('child-write', { pid: seen.servicePid, data: lines.join('\n') + '\n' });
    }
    await sleep(1000);

    // What happened, on the page's wall clock.
    const marks = [];
    new MutationObserver(() => marks.push([now(), Number(stageElement.getAttribute('data-playhead')), state()])).observe(stageElement, {
      attributes: true,
      attributeFilter: ['data-playhead', 'data-playback'],
    });
    const events = [];
    videos.forEach((video, i) => {
      if (!video) return;
      for (const type of ['seeking', 'seeked', 'play', 'playing', 'pause', 'waiting', 'stalled', 'canplay', 'canplaythrough', 'ended', 'suspend', 'loadeddata']) {
        video.addEventListener(type, () => events.push([now(), i, type, Math.round(video.currentTime * 1000)]));
      }
    });
    // The frames each motion video hands to the screen, where the web view tells them.
    const presented = [];
    videos.forEach((video, i) => {
      if (!video?.requestVideoFrameCallback) return;
      const onFrame = (_t, meta) => {
        presented.push([now(), i, Math.round(meta.mediaTime * 1000), meta.presentedFrames]);
        video.requestVideoFrameCallback(onFrame);
      };
      video.requestVideoFrameCallback(onFrame);
    });
    const times = [];
    let sampling = true;
    const quality = (v) => {
      const q = v?.getVideoPlaybackQuality?.();
      const b = v?.buffered;
      return q ? [q.totalVideoFrames, q.droppedVideoFrames, v.readyState, v.networkState, b && b.length ? Math.round(b.end(b.length - 1) * 1000) : null] : null;
    };
    const sample = () => {
      times.push([now(), ...videos.map((v) => (v ? Math.round(v.currentTime * 1000) * (v.paused ? -1 : 1) : null)), videos.map(quality)]);
      if (sampling) requestAnimationFrame(sample);
    };
    requestAnimationFrame(sample);
    const passes = [];
    const pass = async (kind, act) => {
      document.activeElement?.blur();
      await sleep(500);
      const press = now();
      act();
      const started = await until(() => state() === 'playing', 10000);
      const playing = now();
      await until(() => state() !== 'playing', 120000);
      const ended = now();
      passes.push({ kind, press, started: started ? playing : null, ended, duration: Number(document.querySelector('select[aria-label="所有画格的 Live 时长"]')?.value) });
      await rest();
    };
    for (let i = 0; i < (given.passes ?? 3); i += 1) {
      await pass('space', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', code: 'Space', bubbles: true, cancelable: true })));
    }
    await pass('edit', () => setDuration(given.editDuration || 3000));
    sampling = false;
    // The copies go on after the passes: how long the folder took.
    if (copies.sent) await until(() => copies.answered.length >= copies.sent, 600000);
    return finish({
      mode: 'stage',
      copies,
      passes,
      marks,
      events,
      times,
      presented,
      frameCallbacks: typeof HTMLVideoElement.prototype.requestVideoFrameCallback === 'function',
    });
  };

  // What the hidden videos that frames are drawn from do, and when each frame is drawn: the
  // src and currentTime setters and toDataURL are wrapped; a video in the document (the
  // stage's, the lens's) is not traced.
  const trace = [];
  const traceMedia = () => {
    const ids = new WeakMap();
    let next = 0;
    const idOf = (video) => {
      if (!ids.has(video)) {
        ids.set(video, next);
        next += 1;
        for (const type of ['loadeddata', 'seeked', 'error', 'emptied']) {
          video.addEventListener(type, () => {
            if (!video.isConnected) trace.push([now(), ids.get(video), type, Math.round(video.currentTime * 1000)]);
          });
        }
      }
      return ids.get(video);
    };
    const wrap = (proto, name, before) => {
      const d = Object.getOwnPropertyDescriptor(proto, name);
      Object.defineProperty(proto, name, { ...d, set(v) { before(this, v); d.set.call(this, v); } });
    };
    wrap(HTMLMediaElement.prototype, 'src', (video, v) => {
      if (!video.isConnected) trace.push([now(), idOf(video), 'src', String(v).replace(/^.*\//, '')]);
    });
    wrap(HTMLMediaElement.prototype, 'currentTime', (video, v) => {
      if (!video.isConnected) trace.push([now(), idOf(video), 'seek', Math.round(v * 1000)]);
    });
    const toDataURL = HTMLCanvasElement.prototype.toDataURL;
    HTMLCanvasElement.prototype.toDataURL = function (...args) {
      const url = toDataURL.apply(this, args);
      trace.push([now(), -1, 'drawn', `${this.width}x${this.height}`, url.length]);
      return url;
    };
  };

  // ms a lone hidden video takes to load `url`, then to seek to each time and draw it as the
  // film strip does.
  const reference = async (url, times) => {
    const video = document.createElement('video');
    video.muted = true;
    video.crossOrigin = 'anonymous';
    video.preload = 'auto';
    const wait = (type) => new Promise((resolve) => video.addEventListener(type, resolve, { once: true }));
    const canvas = document.createElement('canvas');
    canvas.width = 80;
    canvas.height = 56;
    const context = canvas.getContext('2d');
    const draw = async () => {
      for (let i = 0; i < 100; i += 1) {
        context.clearRect(0, 0, 80, 56);
        context.drawImage(video, 0, 0, 80, 56);
        if (context.getImageData(40, 28, 1, 1).data[3] !== 0) break;
        await sleep(30);
      }
      canvas.toDataURL('image/jpeg', 0.65);
    };
    const start = now();
    const loaded = wait('loadeddata');
    video.src = url;
    await loaded;
    const load = Math.round(now() - start);
    const seeks = [];
    for (const t of times) {
      const from = now();
      if (Math.abs(video.currentTime - t) > 0.001) {
        const seeked = wait('seeked');
        video.currentTime = t;
        await seeked;
        seeks.push(Math.round(now() - from));
      }
      await draw();
    }
    const total = Math.round(now() - start);
    video.removeAttribute('src');
    video.load();
    return { load, seeks, total };
  };

  // The film strip's cells as drawn (a cell's picture, or null for a placeholder).
  const stripCells = () =>
    Array.from(document.querySelectorAll('.film-keyframe-strip-viewport .film-keyframe-incoming .film-keyframe-frames > *'), (c) => c.getAttribute('src'));
  const stripTimes = ([start, duration]) => Array.from({ length: 10 }, (_, i) => Math.round(start + (duration * i) / 9));
  // One change of the placed clip's timing (start and duration ms `from` to `to`; `from` null
  // for a clip placed anew), as the film strip shows it, checked on every animation frame until
  // each cell shows its frame for the new timing (60 s at most). A cell has it once it shows a
  // picture other than the one it had before the change, or any picture when its source time
  // stayed. Reported: the most placeholders (cells without a picture) at once, the cells that had their frame
  // on the first animation frame after the change, ms until all had it, and how many strip
  // frames were drawn meanwhile (with the hidden videos' trace since the change).
  const watchChange = (change, from, to) =>
    new Promise((resolve) => {
      const before = stripCells();
      const stays = stripTimes(to).map((t, i) => !from || stripTimes(from)[i] === t);
      const fromTrace = trace.length;
      const started = now();
      change();
      let blank = 0;
      let atOnce = null;
      const look = () => {
        const cells = stripCells();
        const t = Math.round(now() - started);
        blank = Math.max(blank, cells.filter((c) => !c).length);
        const had = cells.filter((c, i) => c && (stays[i] || c !== before[i])).length;
        atOnce ??= had;
        if (had === 10 || t > 60000) {
          const traced = trace.slice(fromTrace).map(([at, ...rest]) => [Math.round(at - started), ...rest]);
          const drawn = traced.filter(([, , what, size]) => what === 'drawn' && size === '80x56').length;
          resolve({ blank, atOnce, whole: had === 10 ? t : null, drawn, traced });
        } else {
          requestAnimationFrame(look);
        }
      };
      requestAnimationFrame(look);
    });

  // One movie dropped, then placed into the empty slot once its card shows its picture.
  const strips = async (given) => {
    traceMedia();
    await importDropped(given.paths);
    await sleep(1000);
    const stageElement = document.querySelector('.preview-stage');
    const playback = [];
    new MutationObserver(() => playback.push([now(), stageElement.getAttribute('data-playback')])).observe(stageElement, {
      attributes: true,
      attributeFilter: ['data-playback'],
    });
    const stripFrames = () => document.querySelectorAll('.film-keyframe-incoming .film-keyframe-frames img').length;
    const timelineFrames = () => document.querySelectorAll('.filmstrip-frames img').length;
    const placed = [];
    for (const name of given.paths.map((p) => p.replace(/^.*\//, ''))) {
      const card = cards().find((c) => c.querySelector('.clip-name')?.textContent === name);
      const cell = document.querySelector('[data-collage-slot-id]');
      if (!card || !cell) throw new Error(`no card or cell for ${name}`);
      const video = () => cell.querySelector('video.motion-preview-video');
      if (video()) {
        key(cell, 'Delete');
        await until(() => !video() && stripFrames() === 0 && timelineFrames() === 0, 10000);
        await sleep(1000);
      }
      key(card, 'Enter');
      await sleep(100);
      const from = trace.length;
      const marks = playback.length;
      const press = now();
      key(cell, 'Enter');
      // The cell's player on every animation frame: its time and the frames it has shown.
      const samples = [];
      let sampling = true;
      const look = () => {
        const v = video();
        const q = v?.getVideoPlaybackQuality?.();
        if (v && q) samples.push([now(), v.currentTime, q.totalVideoFrames - q.droppedVideoFrames]);
        if (sampling) requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
      // ms from the press: the picture, each count of strip and timeline frames reached.
      const at = { strip: [], timeline: [] };
      await until(() => {
        const v = video();
        const t = Math.round(now() - press);
        if (v && at.picture === undefined && v.readyState >= 2 && !v.seeking) at.picture = t;
        for (const [list, n] of [[at.strip, stripFrames()], [at.timeline, timelineFrames()]]) while (list.length < n) list.push(t);
        return at.picture !== undefined && at.strip.length >= 10 && at.timeline.length >= 24;
      }, 120000);
      await until(() => stageElement.getAttribute('data-playback') === 'cover', 30000);
      sampling = false;
      const since = (t) => Math.round(t - press);
      const pass = playback.slice(marks).map(([t, state]) => [since(t), state]);
      const frames = samples.map(([t, time, shown]) => [since(t), Math.round(time * 1000), shown]);
      const traced = trace.slice(from).map(([t, ...rest]) => [since(t), ...rest]);
      // Then the clip's timing changed as a person tweaks it, a few seconds apart: the start
      // moved to 1 s (seven of the ten strip times stay in the strip), the Live duration set to
      // `changeTo` and back to 3 s, the start moved to 2, 0.5, 1.5 and 2.5 s; then the clip
      // cleared and placed again, when its first strip is the oldest of seven drawn since.
      const changes = [];
      const range = () => document.querySelector('input[aria-label="片段起点"]');
      const select = () => document.querySelector('select[aria-label="所有画格的 Live 时长"]');
      const set = (element, value, type) => {
        Object.getOwnPropertyDescriptor(Object.getPrototypeOf(element), 'value').set.call(element, String(value));
        element.dispatchEvent(new Event(type, { bubbles: true }));
      };
      const changeTo = given.changeTo || 5000;
      const steps = [
        ['start 1 s', () => set(range(), 1000, 'input'), [0, 3000], [1000, 3000]],
        [`${changeTo / 1000} s chosen`, () => set(select(), changeTo, 'change'), [1000, 3000], [1000, changeTo]],
        ['3 s again', () => set(select(), 3000, 'change'), [1000, changeTo], [1000, 3000]],
      ];
      for (const [from, to] of [[1000, 2000], [2000, 500], [500, 1500], [1500, 2500]]) {
        steps.push([`start ${to / 1000} s`, () => set(range(), to, 'input'), [from, 3000], [to, 3000]]);
      }
      for (const [what, change, from, to] of steps) {
        await sleep(3000);
        changes.push({ what, ...(await watchChange(change, from, to)) });
      }
      await sleep(3000);
      key(cell, 'Delete');
      await until(() => !video() && stripFrames() === 0, 10000);
      await sleep(1000);
      key(card, 'Enter');
      await sleep(100);
      changes.push({ what: 'placed again', ...(await watchChange(() => key(cell, 'Enter'), null, [0, 3000])) });
      // The reference: the placed strip's load, seeks and draws by one hidden video alone, once
      // the window has come to rest, so nothing else runs beside them.
      await until(() => stageElement.getAttribute('data-playback') === 'cover', 30000);
      await sleep(3000);
      const alone = await reference(video().src, Array.from({ length: 10 }, (_, i) => (3 * i) / 9));
      placed.push({ name, ...at, pass, frames, traced, changes, alone });
    }
    return finish({ mode: 'strips', placed });
  };

  // Opens the export, picks the destination whose choice names `choice`, and presses `button`.
  const startExport = async (choice, button) => {
    document.querySelector('.live-export-button').click();
    const chosen = () => Array.from(document.querySelectorAll('[role="radio"]')).find((b) => b.textContent.includes(choice));
    await until(chosen, 10000);
    chosen().click();
    const go = () => Array.from(document.querySelectorAll('button')).find((b) => b.textContent.trim() === button);
    await until(go, 10000);
    go().click();
  };

  // The import indicator moving alone: the window's requests for the dropped movies are
  // swallowed before they reach the shell (a capturing listener on the window runs before the
  // bridge's own on the document), so the import waits for answers that never come.
  const indicator = async (given) => {
    // Nothing of the probe's own wakes the page meanwhile.
    sampling = false;
    await until(() => !document.querySelector('[aria-label="Tessel 正在启动"]'), 30000);
    document.querySelector('.first-run-overlay [aria-label="关闭引导"]')?.click();
    if (given.exporting) return exporting(given);
    if (given.ready && !(await until(() => document.querySelector('.update-capsule.ready-to-install'), 30000))) throw new Error('the update capsule is not ready to install');
    const names = given.paths.map((p) => JSON.stringify(p).slice(1, -1));
    let held = 0;
    window.addEventListener(
      'tessel-bridge-request',
      (event) => {
        const request = JSON.parse(String(event.detail));
        if (request.cmd === 'child-write' && names.some((n) => String(request.args?.data).includes(n))) {
          held += 1;
          event.stopImmediatePropagation();
        }
      },
      true,
    );
    if (given.cells?.length) await fillCells(given.cells);
    await sleep(1000);
    if (given.photos) {
      await photosAsked();
    } else if (!given.rest) {
      bridge.__emit('file-drop', { kind: 'drop', paths: given.paths });
      if (!(await until(() => document.querySelector('.material-import-status.is-busy .import-spinner'), 10000))) throw new Error('the import indicator did not show');
    }
    // A style the bench injects to leave a part out (what a frame costs without it).
    if (given.inject) {
      const style = document.createElement('style');
      style.textContent = given.inject;
      document.head.appendChild(style);
    }
    await sleep(2000);
    // The bench may count the GL calls from here on (GL=1).
    if (given.gl) await bridge.invoke('test-report', { kind: 'measuring' });
    const from = now();
    await sleep((given.seconds || 15) * 1000);
    const to = now();
    const busy = given.photos
      ? document.querySelector('.export-card')?.textContent.includes('请求照片权限')
      : given.rest
        ? !document.querySelector('.material-import-status')
        : Boolean(document.querySelector('.material-import-status.is-busy'));
    return finish({ mode: 'indicator', from, to, held, busy });
  };

  // The clips of `paths` placed into the three-column template in turn, then the first cell
  // chosen (its film strip and the timeline shown) and the stage left to come to rest.
  const fillCells = async (paths) => {
    const cells = await placeInCells(paths);
    key(cells()[0], 'Enter');
    document.activeElement?.blur();
    if (!(await until(() => document.querySelectorAll('.film-keyframe-incoming .film-keyframe-frames img').length >= 10, 60000))) throw new Error('no film strip');
    const stageElement = document.querySelector('.preview-stage');
    await sleep(3000);
    await until(() => stageElement.getAttribute('data-playback') === 'cover', 60000);
    // The players' first passes under the key frames, the film strip's and the timeline's
    // frames go on for seconds after the last clip is placed (half a processor on two): let them.
    await sleep(15000);
  };

  // An export to Photos waiting for the permission answer: the render's request is held back
  // and the service's first report ("requestingPhotoPermission") given in its place, so the
  // export dialog stays as it is while the system's prompt would be shown.
  const photosAsked = async () => {
    window.addEventListener(
      'tessel-bridge-request',
      (event) => {
        const request = JSON.parse(String(event.detail));
        if (request.cmd !== 'child-write' || !String(request.args?.data).includes('"renderAndSave"')) return;
        event.stopImmediatePropagation();
        serviceSays(request, { type: 'progress', stage: 'requestingPhotoPermission', progress: 0.02 });
      },
      true,
    );
    await startExport('照片', '导出到“照片”');
    if (!(await until(() => document.querySelector('.export-card')?.textContent.includes('请求照片权限'), 30000))) throw new Error(`the export dialog did not wait for the Photos answer: ${document.querySelector('.export-card')?.textContent ?? document.querySelector('[role="dialog"]')?.textContent ?? 'no dialog'}`);
  };

  // A real export to a folder with the export status dialog over the editor: one movie placed
  // into the single cell, the Live duration set, the folder dialog answered by the probe (its
  // request never reaches the shell); measured from the dialog's first "正在导出" until its
  // success view, the render's wall time.
  const exporting = async (given) => {
    window.addEventListener(
      'tessel-bridge-request',
      (event) => {
        const request = JSON.parse(String(event.detail));
        if (request.cmd !== 'dialog-open') return;
        event.stopImmediatePropagation();
        reply(request.id, [given.folder]);
      },
      true,
    );
    await importDropped(given.paths);
    key(cards()[0], 'Enter');
    await sleep(100);
    key(document.querySelector('[data-collage-slot-id]'), 'Enter');
    if (!(await until(() => document.querySelector('select[aria-label="所有画格的 Live 时长"]'), 10000))) throw new Error('the clip was not placed');
    chooseDuration(given.durationMs || 10000);
    // The timeline's strip and the stage's pass after the change have their own cost: let them end.
    const stageElement = document.querySelector('.preview-stage');
    await sleep(10000);
    await until(() => stageElement.getAttribute('data-playback') === 'cover', 60000);
    await startExport('文件夹', '导出到文件夹');
    if (!(await until(() => document.getElementById('export-status-title')?.textContent === '正在导出', 30000))) throw new Error('no export under way');
    const from = now();
    let changes = 0;
    new MutationObserver((list) => (changes += list.length)).observe(document.querySelector('.export-card'), { attributes: true, childList: true, subtree: true, characterData: true });
    const heading = () => document.getElementById('export-status-title')?.textContent;
    await until(() => heading() !== '正在导出', 600000);
    if (!document.querySelector('.export-card-success')) throw new Error(`the export did not succeed: ${heading()} ${document.querySelector('.export-error-message')?.textContent ?? ''}`);
    const to = now();
    return finish({ mode: 'indicator', from, to, held: 0, busy: true, changes });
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
    stagedFor(given);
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
    if (mode === 'stage') return stage(given);
    if (mode === 'indicator') return indicator(given);
    if (mode === 'strips') return strips(given);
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
