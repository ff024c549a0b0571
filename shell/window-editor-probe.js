// Test-only probe for the editor in the real window: a clip arrives the way a drop brings
// it, goes into the stage, plays from the loopback server and is drawn into its thumbnail;
// a HEIC picture dropped on its cell becomes the cover. Each step is reported as one JSON
// line ("test-report"); "test-wait-line" gives the driver's paths.
(async () => {
  localStorage.setItem('tessel.onboarding.import-guide.v1', 'completed');
  // Every wait has a time limit of its own (rather than the prelude's count of tries) and
  // names its step when it gives up, and all of them together stay inside the driver's 180 s
  // wait for a report: a stalled step then comes back as an error report that says where the
  // run stopped, not as silence.
  const started = performance.now();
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
  try {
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
    await report({
      kind: 'editor',
      thumbnail,
      playing,
      cover: { width: image.naturalWidth, height: image.naturalHeight, pixel: middle(image) },
    });
    await bridge.invoke('test-wait-line');
    await bridge.invoke('exit_app');
  } catch (error) {
    await report({ kind: 'error', message: String(error && error.message) });
    await bridge.invoke('exit_app');
  }
})();
