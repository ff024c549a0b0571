// Run by pass-drop.mjs in the test build of the shell: the three stacked cells filled with
// frame-number movies, then, per round, Space pressed with X input; once the pass's pictures
// move, another movie dropped on the window and its card dragged with the X pointer onto the
// middle cell as soon as it shows; the pass that change starts (the first with the new clip)
// played to its end; then Space once more at rest. Notes, on the page's wall clock, what the
// page did meanwhile; the driver grabs the cells off the screen.
// The driver's first line: {"movies": [three paths], "drops": [paths, one a round], "warm":
// path, "sizes": {name: {width, height}}, "spaceAfter": ms or null, "spaceAgain": ms or null,
// "focus": "drag" or "script"}. Reports, one line each:
//   geometry: where each cell's movie lies (page pixels; the window's origin on the screen),
//     the driver answers once it grabs;
//   round: the round's marks [ms, what, detail]: "space", "drop", "card", "press", "release",
//     "focus" (what has the keyboard after the release), "space-early" and "space-again" (Space
//     after the release), "video" (the middle cell got the new videos), "event" (its motion video's media events,
//     with its current time in ms), "playback" states, "motion" shown or hidden,
//     "playhead" values while playing; and the new motion video's presented frames
//     [ms, media ms]; the driver answers once it has stopped grabbing;
//   error: what went wrong; done.
(async () => {
  const now = () => performance.timeOrigin + performance.now();
  const rect = (element) => {
    const box = element.getBoundingClientRect();
    return { left: box.left, top: box.top, width: box.width, height: box.height };
  };
  const cards = () => Array.from(document.querySelectorAll('.clip-card'));
  const cardOf = (name) => cards().find((c) => c.getAttribute('aria-label')?.startsWith(`${name}，`));
  const cells = () => Array.from(document.querySelectorAll('[data-collage-slot-id]'));
  const stage = () => document.querySelector('.preview-stage');
  const state = () => stage().getAttribute('data-playback');
  const key = (element, name) => {
    element.focus();
    element.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
  };
  // Where a movie lies over a cell it fills (centred, at 100 %, with the stage's 0.2 % oversize).
  const filled = (box, width, height) => {
    const a = width / height;
    const b = box.width / box.height;
    const w = box.width * 1.002 * (a > b ? a / b : 1);
    const h = box.height * 1.002 * (a > b ? 1 : b / a);
    return { left: box.left - (w - box.width) / 2, top: box.top - (h - box.height) / 2, width: w, height: h };
  };
  // The stage focused by a click on its background, so Space reaches it.
  const focusStage = async () => {
    const box = stage().getBoundingClientRect();
    for (let y = box.top + 4; y < box.bottom; y += 6) {
      for (let x = box.left + 8; x < box.right; x += 12) {
        if (document.elementFromPoint(x, y) === stage()) {
          await input('mousemove', Math.round(offset.x + x), Math.round(offset.y + y), 'sleep', '0.1', 'click', '1');
          return;
        }
      }
    }
  };
  const rest = async () => {
    await until('the rest', () => state() === 'cover');
    await sleep(1500);
    await until('the rest', () => state() === 'cover');
  };
  try {
    await until('the page', () => document.querySelector('.preview-stage'));
    const given = JSON.parse(await bridge.invoke('test-wait-line'));
    await until('the splash to go', () => !document.querySelector('[aria-label="Tessel 正在启动"]'));
    await locatePage();
    const guide = await until('the first-run guide', () => document.querySelector('.first-run-overlay [role="dialog"]'), 100).catch(() => null);
    if (guide) {
      await click(guide.querySelector('.first-run-close'));
      await until('the guide to close', () => !document.querySelector('.first-run-overlay [role="dialog"]'));
    }
    // The media framework's first start in a fresh home takes seconds: made with another movie.
    const { video: warm, loaded } = loadMovie(given.warm);
    await Promise.race([loaded, sleep(45_000)]);
    warm.removeAttribute('src');
    warm.load();

    const names = given.movies.map((p) => p.split('/').pop());
    bridge.__emit('file-drop', { kind: 'drop', paths: given.movies });
    await until('the cards', () => names.every((n) => cardOf(n)?.querySelector('.clip-thumb-image')) && !document.querySelector('.material-import-status'), 6000);
    document.querySelector('.template-card[aria-label^="经典三拼"]').click();
    await until('three cells', () => cells().length === 3);
    for (const [i, name] of names.entries()) {
      key(cardOf(name), 'Enter');
      await sleep(100);
      key(cells()[i], 'Enter');
      await until(`${name} in its cell`, () => cells()[i].querySelector('video.motion-preview-video')?.readyState >= 2);
    }
    document.activeElement?.blur();
    await until('the replay', () => state() === 'playing', 1200);
    await rest();

    const geometry = () => ({
      kind: 'geometry',
      screenX: offset.x,
      screenY: offset.y,
      slots: cells().map((cell, i) => {
        const { width, height } = given.sizes[names[i]];
        return { name: names[i], video: filled(rect(cell), width, height), cell: rect(cell), videoWidth: width, videoHeight: height };
      }),
    });
    // Every movie, the dropped ones included, has one size: the squares stay where they are.
    await report(geometry());
    await bridge.invoke('test-wait-line');

    for (const drop of given.drops) {
      const name = drop.split('/').pop();
      const marks = [];
      const mark = (what, detail = null) => marks.push([now(), what, detail]);
      const middle = cells()[1];
      let traced = middle.querySelector('.motion-preview-video');
      const presented = [];
      const look = () => {
        const video = middle.querySelector('.motion-preview-video');
        if (video && video !== traced) {
          traced = video;
          mark('video');
          const onFrame = (_t, meta) => {
            presented.push([now(), Math.round(meta.mediaTime * 1000)]);
            if (video.isConnected) video.requestVideoFrameCallback(onFrame);
          };
          video.requestVideoFrameCallback?.(onFrame);
          // What its player did, and when: where the time from the release to the replay goes.
          for (const kind of ['loadedmetadata', 'loadeddata', 'play', 'playing', 'pause', 'seeking', 'seeked']) {
            video.addEventListener(kind, () => mark('event', `${kind} ${Math.round(video.currentTime * 1000)}`));
          }
        }
        const playback = state();
        if (playback !== look.playback) {
          look.playback = playback;
          mark('playback', playback);
        }
        const motion = stage().classList.contains('motion-shown');
        if (motion !== look.motion) {
          look.motion = motion;
          mark('motion', motion ? 'shown' : 'hidden');
        }
      };
      look.playback = undefined;
      look.motion = undefined;

      const observer = new MutationObserver(() => {
        look();
        if (state() === 'playing') mark('playhead', Number(stage().getAttribute('data-playhead')));
      });
      observer.observe(stage(), { subtree: true, childList: true, attributes: true, attributeFilter: ['data-playback', 'data-playhead', 'class'] });
      look();

      // A pass by Space, and the movie dropped on the window while it plays.
      await focusStage();
      await sleep(500);
      mark('space');
      await input('key', 'space');
      await until('the pass moving', () => stage().classList.contains('motion-shown'), 200);
      mark('drop');
      bridge.__emit('file-drop', { kind: 'drop', paths: [drop] });
      const card = await until(`the card of ${name}`, () => cardOf(name), 1200);
      mark('card');
      const [x0, y0] = screenPoint(card, 0.5, 0.6);
      const [x1, y1] = screenPoint(middle);
      mark('press');
      // The drag's release as the page receives it.
      window.addEventListener('pointerup', () => mark('release'), { capture: true, once: true });
      await input('mousemove', x0, y0, 'sleep', '0.05', 'mousedown', '1', 'sleep', '0.05', 'mousemove', x0 + 6, y0 + 3, 'sleep', '0.05',
        'mousemove', Math.round((x0 + x1) / 2), Math.round((y0 + y1) / 2), 'sleep', '0.05', 'mousemove', x1, y1, 'sleep', '0.1', 'mouseup', '1');
      // Where the keyboard is once the card is let go; then, if asked, Space pressed at set
      // times after the release (the stage focused by the drag, or by script).
      const [released] = await until('the release', () => marks.find(([, w]) => w === 'release'));
      await sleep(50);
      mark('focus', document.activeElement === stage() ? 'stage' : document.activeElement?.className || document.activeElement?.tagName);
      if (given.spaceAfter != null) {
        if (given.focus === 'script') stage().focus();
        for (const [what, after] of [['space-early', given.spaceAfter], ['space-again', given.spaceAgain]]) {
          if (after == null) continue;
          await sleep(Math.max(0, released + after - now()));
          mark(what);
          await input('key', 'space');
        }
      }
      const [placed] = await until('the new clip in the middle cell', () => marks.find(([, w]) => w === 'video'));
      // The pass the change starts, to its end, then the stage at rest.
      const [replay] = await until('the first pass with the new clip', () => marks.find(([t, w, d]) => t > placed && w === 'playback' && d === 'playing'), 1200);
      await until('its end', () => marks.some(([t, w, d]) => t > replay && w === 'playback' && d !== 'playing'), 1200);
      await rest();
      // Then Space at rest.
      await focusStage();
      await sleep(500);
      mark('space');
      await input('key', 'space');
      await until('the pass', () => state() === 'playing', 200);
      await until('its end', () => state() !== 'playing', 1200);
      await rest();
      observer.disconnect();
      await report({ kind: 'round', name, marks, presented });
      await bridge.invoke('test-wait-line');
    }
    await report({ kind: 'done' });
  } catch (error) {
    await report({ kind: 'error', message: String(error && error.message) });
  }
  await bridge.invoke('exit_app');
})();
