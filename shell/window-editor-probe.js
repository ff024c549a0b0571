// Test-only probe for the editor in the real window: a clip arrives the way a drop brings
// it, goes into the stage, plays from the loopback server and is drawn into its thumbnail;
// a HEIC picture dropped on its cell becomes the cover; another clip dragged onto the filled
// cell with real X input never leaves it showing nothing. Each step is reported as one JSON
// line ("test-report"); "test-wait-line" gives the driver's paths.
//
// Then secondary clicks with real X input (the driver runs xdotool for {kind "input"},
// answers {kind "query"} with its exit code and {kind "menu-window"} with whether a menu shows): where the page has no menu of its own none
// opens, a text field offers its editing commands, a library card opens the page's own menu.
// Last, with the open dialog showing, the engine's own reload, then the page's
// location.reload(): this probe runs again in each new page (sessionStorage says which
// reload brought it) and reports the service the new page hears.
(async () => {
  localStorage.setItem('tessel.onboarding.import-guide.v1', 'completed');
  // The shell's answer to each secondary click that reached the engine (test builds report
  // it), and what this page hears of child processes.
  const menus = [];
  bridge.on('test-context-menu', (decision) => menus.push(decision));
  const childEvents = [];
  for (const kind of ['child-stdout', 'child-stderr', 'child-exit']) {
    bridge.on(kind, (event) => childEvents.push({ kind, pid: event.pid, line: event.line }));
  }
  const reloadedBy = sessionStorage.getItem('window-editor-probe.reload');
  // Every wait has a time limit of its own (rather than the prelude's count of tries) and
  // names its step when it gives up, and all of them together stay inside the driver's 180 s
  // wait for a report: a stalled step then comes back as an error report that says where the
  // run stopped, not as silence.
  let started = performance.now();
  const budgetMs = 150_000;
  const stepLimitMs = 60_000;
  const deadlineFor = (limitMs) => Math.min(performance.now() + limitMs, started + budgetMs);
  const stalled = (what, since, state) =>
    new Error(`stalled waiting for ${what} after ${Math.round(performance.now() - since)} ms${state ? ` (${state()})` : ''}`);
  const until = async (what, test, state) => {
    const since = performance.now();
    const deadline = deadlineFor(stepLimitMs);
    for (;;) {
      const value = test();
      if (value) return value;
      if (performance.now() >= deadline) throw stalled(what, since, state);
      await sleep(50);
    }
  };
  // A promise bounded the same way.
  const within = (what, promise, limitMs, state) => {
    const since = performance.now();
    let timer;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(stalled(what, since, state)), Math.max(0, deadlineFor(limitMs) - since));
    });
    return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
  };
  const videoState = (video) => () =>
    `readyState ${video.readyState}, networkState ${video.networkState}, paused ${video.paused}, ` +
    `currentTime ${video.currentTime.toFixed(2)}, error ${video.error ? video.error.code : 'none'}`;
  // A menu window a secondary click opened: a visible window of the shell's that X knows as a
  // menu (the driver reads each window's type). A tooltip, which GTK also shows in a window of
  // its own under the shell's title, is not one.
  const popupOpen = async () => {
    await report({ kind: 'menu-window' });
    return (await bridge.invoke('test-wait-line')).trim() === 'yes';
  };
  const menuAt = async (what, element, fx = 0.5, fy = 0.5) => {
    const before = menus.length;
    const [x, y] = screenPoint(element, fx, fy);
    await input('mousemove', x, y, 'sleep', '0.1', 'click', '3');
    const decision = await until(`the menu decision on ${what}`, () => menus[before]);
    // A menu the engine shows is mapped before the page hears of it; give it a moment more.
    let popup = false;
    for (let i = 0; i < (decision.items.length ? 40 : 2) && !(popup = await popupOpen()); i += 1) await sleep(250);
    if (popup) await input('key', 'Escape');
    return { items: decision.items, popup };
  };

  // Another movie dropped on the window (a phone's rate, longer than the collage), its card
  // dragged with the X pointer onto the filled cell at once. On every animation frame from the
  // drag until the stage rests after the replay the change starts: whether the cell shows
  // something (its picture, a stand-in for the new clip, or a video of it that has presented a
  // frame) and whether the replay began before the new clip's motion video had its data. And
  // from the frames the new motion video presented, whether it played by itself, hidden, before
  // the replay's pictures moved (its player's first play: the replay waits for it as a pass).
  const replaceInCell = async (other) => {
    started = performance.now();
    await locatePage();
    const name = other.split('/').pop();
    const stage = document.querySelector('.preview-stage');
    const cell = document.querySelector('[data-collage-slot-id="full"]');
    const before = cell.querySelector('.cover-frame-video');
    bridge.__emit('file-drop', { kind: 'drop', paths: [other] });
    const card = await until(`the card of ${name}`, () =>
      Array.from(document.querySelectorAll('.clip-card')).find((c) => c.getAttribute('aria-label')?.startsWith(`${name}，`)),
    );
    const looks = [];
    const watched = new WeakSet();
    const presented = new WeakSet([...cell.querySelectorAll('video')]);
    // The new motion video's presented frames: [media s, the replay's pictures moving].
    const motionFrames = [];
    let replayed = false;
    const watch = (video) => {
      if (!video || watched.has(video)) return;
      watched.add(video);
      video.requestVideoFrameCallback(() => presented.add(video));
      if (video.classList.contains('motion-preview-video') && cell.querySelector('.cover-frame-video') !== before) {
        const onFrame = (_now, frame) => {
          if (stage.classList.contains('motion-shown')) replayed = true;
          motionFrames.push([frame.mediaTime, replayed]);
          if (sampling) video.requestVideoFrameCallback(onFrame);
        };
        video.requestVideoFrameCallback(onFrame);
      }
    };
    let sampling = true;
    const sample = () => {
      const motion = cell.querySelector('.motion-preview-video');
      const cover = cell.querySelector('.cover-frame-video');
      watch(motion);
      watch(cover);
      if (stage.classList.contains('motion-shown')) replayed = true;
      const moving = stage.classList.contains('motion-shown');
      const image = cell.querySelector('.cover-frame-image');
      looks.push({
        replaced: cover !== before,
        playing: stage.dataset.playback === 'playing',
        shown: (!moving && (!!cell.querySelector('.slot-placeholder-blank') || !!image?.complete)) || presented.has(moving ? motion : cover),
        ready: !!motion && motion.readyState >= 2,
      });
      if (sampling) requestAnimationFrame(sample);
    };
    requestAnimationFrame(sample);
    const [x0, y0] = screenPoint(card, 0.5, 0.6);
    const [x1, y1] = screenPoint(cell);
    await input('mousemove', x0, y0, 'sleep', '0.1', 'mousedown', '1', 'sleep', '0.1', 'mousemove', x0 + 6, y0 + 3, 'sleep', '0.1',
      'mousemove', Math.round((x0 + x1) / 2), Math.round((y0 + y1) / 2), 'sleep', '0.1', 'mousemove', x1, y1, 'sleep', '0.2', 'mouseup', '1');
    await until('the new clip in the cell', () => cell.querySelector('.cover-frame-video') !== before);
    await until('the replay', () => stage.dataset.playback === 'playing');
    await until('the rest after the replay', () => stage.dataset.playback === 'cover');
    sampling = false;
    const after = looks.filter((l) => l.replaced);
    const dark = after.findIndex((l) => !l.shown);
    await report({
      kind: 'replaced',
      frames: after.length,
      nothing: after.filter((l) => !l.shown).length,
      around: dark < 0 ? [] : after.slice(Math.max(0, dark - 2), dark + 3),
      playedBeforeData: after.some((l) => l.playing && !l.ready),
      playedFirst: motionFrames.some(([t, replayBegun]) => !replayBegun && t > 0.2),
    });
  };

  const menusAndReload = async () => {
    started = performance.now();  // a budget of its own: the driver waits for each report anew
    await locatePage();
    const stage = document.querySelector('.preview-stage');
    const stageBox = stage.getBoundingClientRect();
    // A point of the stage outside the collage frame.
    const corner = [0.02, 0.02];
    const background = document.elementFromPoint(stageBox.left + stageBox.width * corner[0], stageBox.top + stageBox.height * corner[1]);
    const onStage = await menuAt('the stage', stage, ...corner);
    const settings = await menuAt('the settings pane', document.querySelector('.collage-settings .panel-heading'));
    await click(button('自定义'));
    const field = await until('the custom ratio field', () => document.querySelector('[aria-label="自定义比例宽度"]'));
    const inField = await menuAt('a text field', field);
    // The library's own menu, which the page opens.
    const card = document.querySelector('.clip-card');
    const [x, y] = screenPoint(card);
    await input('mousemove', x, y, 'sleep', '0.1', 'click', '3');
    const pageMenu = await until('the library menu', () => document.querySelector('.library-context-menu'));
    const libraryItems = Array.from(pageMenu.querySelectorAll('[role="menuitem"]')).map((item) => item.textContent.trim());
    await sleep(300);
    const library = { items: libraryItems, popup: await popupOpen() };
    await input('key', 'Escape');
    await until('the library menu closing', () => !document.querySelector('.library-context-menu'));
    await report({
      kind: 'menus',
      stage: { ...onStage, background: background === stage || stage.contains(background) && !background.closest('[data-collage-slot-id]') },
      settings,
      field: inField,
      library,
    });
    await bridge.invoke('test-wait-line');

    // The open dialog the old page waits on, then the engine's reload under it.
    await click(document.querySelector('.import-files'));
    await query('search', '--sync', '--onlyvisible', '--name', '选择视频或 Live Photo');
    sessionStorage.setItem('window-editor-probe.reload', 'engine');
    await bridge.invoke('test-reload');
  };

  // In the page a reload brought: the page is back with its library, and its own start-up
  // check has been answered by the service it started.
  const afterReload = async (road) => {
    await until('the page', () => document.querySelector('.preview-stage'));
    await until('the card', () => document.querySelector('.clip-card'));
    const pong = await until('the service answering', () =>
      childEvents.find((e) => e.kind === 'child-stdout' && /"payload":"pong"/.test(e.line)),
    );
    const dialogOpen = await query('search', '--onlyvisible', '--name', '选择视频或 Live Photo');
    await report({
      kind: 'reloaded',
      road,
      servicePid: pong.pid,
      otherPids: childEvents.filter((e) => e.pid !== pong.pid).map((e) => e.pid),
      dialogOpen,
    });
    await bridge.invoke('test-wait-line');
    if (road === 'engine') {
      sessionStorage.setItem('window-editor-probe.reload', 'page');
      location.reload();
      return;
    }
    await bridge.invoke('exit_app');
  };

  try {
    if (reloadedBy) {
      await afterReload(reloadedBy);
      return;
    }
    await until('the page', () => document.querySelector('.preview-stage'));
    const movie = await bridge.invoke('test-wait-line');
    // The media framework's first start in a fresh home (its plugin registry) can take longer
    // than a thumbnail may; one plain load first keeps the timing out of the test.
    const { video: warm, loaded: warmed } = loadMovie(movie);
    await within('the warm-up load of the movie', warmed, 45_000, videoState(warm));
    warm.removeAttribute('src');
    warm.load();
    bridge.__emit('file-drop', { kind: 'drop', paths: [movie] });
    const card = await until('the card', () => document.querySelector('.clip-card'));
    const thumb = await until('the thumbnail', () => document.querySelector('.clip-thumb-image'));
    await until('the thumbnail picture', () => thumb.complete && thumb.naturalWidth > 0);
    const thumbnail = { src: thumb.src.slice(0, 22), pixel: middle(thumb) };

    card.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    const cell = document.querySelector('[data-collage-slot-id="full"]');
    await until('the selection', () => card.getAttribute('aria-pressed') === 'true');
    cell.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    const video = await until('the stage video', () => document.querySelector('.motion-preview-video'));
    await until('the stage video data', () => video.readyState >= 2, videoState(video));
    // A filled slot changes the layout, so the collage plays once by itself: the web view's
    // autoplay policy lets it start without a gesture.
    const stage = document.querySelector('.preview-stage');
    const stageState = () => `stage ${stage.dataset.playback}, ${videoState(video)()}`;
    const playing = await until(
      'the automatic replay',
      () =>
        stage.dataset.playback === 'playing' && !video.paused && video.currentTime > 0.3
          ? { playback: stage.dataset.playback, src: video.src.slice(0, 16), pixel: middle(video) }
          : null,
      stageState,
    );
    await until('the preview settling back', () => stage.dataset.playback === 'cover', stageState);

    const cover = await bridge.invoke('test-wait-line');
    const box = cell.getBoundingClientRect();
    bridge.__emit('file-drop', { kind: 'drop', paths: [cover], x: box.left + box.width / 2, y: box.top + box.height / 2 });
    const image = await until('the cover picture', () => document.querySelector('.cover-frame-image'));
    await until('the cover loaded', () => image.complete && image.naturalWidth > 0);
    const other = await bridge.invoke('test-wait-line');
    await report({
      kind: 'editor',
      thumbnail,
      playing,
      cover: { width: image.naturalWidth, height: image.naturalHeight, pixel: middle(image) },
    });
    await bridge.invoke('test-wait-line');
    await replaceInCell(other);
    await bridge.invoke('test-wait-line');
    await menusAndReload();
  } catch (error) {
    await report({ kind: 'error', message: String(error && error.message) });
    await bridge.invoke('exit_app');
  }
})();
