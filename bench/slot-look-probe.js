// Run by slot-look.mjs in the test build of the shell: for each movie, the single template's
// cell emptied, the movie's card dragged into it with the X pointer, and once its replay has
// settled, Space pressed twice with X input at each gap the driver gives. Notes, on the page's
// wall clock, what the page did meanwhile; the driver grabs the cell off the screen.
// With "early", each movie is dropped on the window only once its cell is empty and grabbed,
// and its card dragged as soon as it shows, before the card has its picture. With "replace",
// the cell is not emptied: each movie's card is dragged onto the cell that shows the one before.
// The driver's first line: {"movies": [paths], "gaps": [ms...], "early": bool, "replace": bool,
// "warm": path of another movie, loaded once first}. Reports, one line each:
//   geometry: where the cell's movie lies (page pixels; the window's origin on the screen), the
//     driver answers once it grabs;
//   slot: the movie's marks: [ms, what, detail]: "video" (the cell got its videos), "cover"
//     events of the cover-frame video, "placeholder" in/out, "blank" in/out (the card's blank
//     look in the cell), "card" (its card showed), "card picture" in (the card's), "playback"
//     states, "motion" shown or not, "key" presses; the driver answers once it has stopped
//     grabbing;
//   error: what went wrong; done.
(async () => {
  const now = () => performance.timeOrigin + performance.now();
  const rect = (element) => {
    const box = element.getBoundingClientRect();
    return { left: box.left, top: box.top, width: box.width, height: box.height };
  };
  const cardOf = (name) => Array.from(document.querySelectorAll('.clip-card')).find((c) => c.getAttribute('aria-label')?.startsWith(`${name}，`));
  const cell = () => document.querySelector('[data-collage-slot-id]');
  const stage = () => document.querySelector('.preview-stage');
  const state = () => stage().getAttribute('data-playback');
  // Where a movie lies over a cell it fills (centred, at 100 %, with the stage's 0.2 % oversize).
  const filled = (box, width, height) => {
    const a = width / height;
    const b = box.width / box.height;
    const w = box.width * 1.002 * (a > b ? a / b : 1);
    const h = box.height * 1.002 * (a > b ? 1 : b / a);
    return { left: box.left - (w - box.width) / 2, top: box.top - (h - box.height) / 2, width: w, height: h };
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
    const names = given.movies.map((p) => p.split('/').pop());
    // The media framework's first start in a fresh home takes seconds: made with another movie,
    // so the first card dragged early finds it started, as a person's would.
    if (given.warm) {
      const { video, loaded } = loadMovie(given.warm);
      await Promise.race([loaded, sleep(45_000)]);
      video.removeAttribute('src');
      video.load();
    }
    if (!given.early) {
      bridge.__emit('file-drop', { kind: 'drop', paths: given.movies });
      await until('the cards with their pictures', () => names.every((n) => cardOf(n)?.querySelector('.clip-thumb-image')) && !document.querySelector('.material-import-status'), 6000);
      await sleep(1000);
    }

    for (const [index, name] of names.entries()) {
      if (!given.replace && cell().querySelector('video')) {
        await click(cell(), 0.5, 0.5);
        await sleep(300);
        await input('key', 'Delete');
        await until('the cell emptied', () => !cell().querySelector('video'));
        await sleep(1500);
      }
      const target = cell();
      const box = rect(target);
      const { width, height } = given.sizes[name];
      await report({ kind: 'geometry', name, screenX: offset.x, screenY: offset.y, slots: [{ name, video: filled(box, width, height), cell: box, videoWidth: width, videoHeight: height }] });
      await bridge.invoke('test-wait-line');

      const marks = [];
      const mark = (what, detail = null) => marks.push([now(), what, detail]);
      // Replacing, the cell's present videos are the clip before: only a new one counts.
      let traced = target.querySelector('.cover-frame-video');
      const look = () => {
        const video = target.querySelector('.cover-frame-video');
        if (video && video !== traced) {
          traced = video;
          mark('video');
          for (const type of ['loadedmetadata', 'loadeddata', 'seeking', 'seeked', 'canplay']) {
            video.addEventListener(type, () => mark('cover', `${type} ${Math.round(video.currentTime * 1000)}`));
          }
        }
        const placeholder = !!target.querySelector('.slot-placeholder');
        if (placeholder !== look.placeholder) {
          look.placeholder = placeholder;
          mark('placeholder', placeholder ? 'in' : 'out');
        }
        const blank = !!target.querySelector('.slot-placeholder-blank');
        if (blank !== look.blank) {
          look.blank = blank;
          mark('blank', blank ? 'in' : 'out');
        }
        const picture = !!cardOf(name)?.querySelector('.clip-thumb-image');
        if (picture && !look.picture) {
          look.picture = true;
          mark('card picture', 'in');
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
      const observer = new MutationObserver(look);
      observer.observe(stage(), { subtree: true, childList: true, attributes: true, attributeFilter: ['data-playback', 'class'] });
      observer.observe(document.querySelector('.clip-list'), { subtree: true, childList: true });
      look();
      const onKey = (event) => mark('key', event.key);
      window.addEventListener('keydown', onKey, true);

      if (given.early) {
        bridge.__emit('file-drop', { kind: 'drop', paths: [given.movies[index]] });
        // A movie played from a preview copy shows its card once the copy is made: minutes on a busy machine.
        await until(`the card of ${name}`, () => cardOf(name), 6000);
        mark('card');
        look();
      }
      // The card dragged into the cell as a person would (one in a hurry right after the drop).
      const [x0, y0] = screenPoint(cardOf(name), 0.5, 0.6);
      const [x1, y1] = screenPoint(target);
      const pause = given.early ? ['sleep', '0.05'] : ['sleep', '0.1'];
      mark('press');
      await input('mousemove', x0, y0, ...pause, 'mousedown', '1', ...pause, 'mousemove', x0 + 6, y0 + 3, ...pause,
        'mousemove', Math.round((x0 + x1) / 2), Math.round((y0 + y1) / 2), ...pause, 'mousemove', x1, y1, 'sleep', given.early ? '0.1' : '0.2', 'mouseup', '1');
      await until('the movie in its cell', () => target.querySelector('.cover-frame-video'));
      // Its replay (the layout changed), then rest.
      await until('the replay', () => state() === 'playing', 600).catch(() => null);
      await until('the rest after the replay', () => state() === 'cover');
      await sleep(1500);
      // The stage itself focused by a tap on its background, then Space twice at each gap.
      const box2 = stage().getBoundingClientRect();
      let point = null;
      for (let y = box2.top + 4; y < box2.bottom && !point; y += 6) {
        for (let x = box2.left + 8; x < box2.right && !point; x += 12) {
          if (document.elementFromPoint(x, y) === stage()) point = { x, y };
        }
      }
      await input('mousemove', Math.round(offset.x + point.x), Math.round(offset.y + point.y), 'sleep', '0.1', 'click', '1');
      await sleep(800);
      for (const gap of given.gaps) {
        await until('the rest', () => state() === 'cover');
        await sleep(1500);
        mark('gap', gap);
        await input('key', 'space', 'sleep', (gap / 1000).toFixed(3), 'key', 'space');
        await sleep(500);
        await until('the rest after Space twice', () => state() === 'cover');
        await sleep(1500);
      }
      observer.disconnect();
      window.removeEventListener('keydown', onKey, true);
      await report({ kind: 'slot', name, marks });
      await bridge.invoke('test-wait-line');
    }
    await report({ kind: 'done' });
  } catch (error) {
    await report({ kind: 'error', message: String(error && error.message) });
  }
  await bridge.invoke('exit_app');
})();
