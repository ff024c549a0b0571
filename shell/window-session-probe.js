// Test-only probe for a long editing session in the real window, driven with real input: a
// dozen clips arrive one after another the way a drop brings them, each is dragged from its
// card into the stage with the X pointer, and after each the page must still draw the clip
// (stage, card thumbnail, film strip, timeline thumbnails) and still take input: the
// timeline's selection is dragged and the export button opens its dialog, which Escape
// closes. The first frame the stage draws of each clip is looked at as it arrives, so a
// picture shown sideways before its turn is known shows. The probe asks the driver for each
// pointer move or key press over "test-report" and waits for its answer ("test-wait-line").
(async () => {
  localStorage.setItem('tessel.onboarding.import-guide.v1', 'completed');
  // Every wait here is bounded by time rather than by the prelude's count of tries, and names
  // its step, so a page that stops answering comes back as an error report saying where, not
  // as silence.
  const until = async (what, test, limitMs = 60_000) => {
    const since = performance.now();
    for (;;) {
      const value = test();
      if (value) return value;
      if (performance.now() - since > limitMs) throw new Error(`stalled waiting for ${what}`);
      await sleep(50);
    }
  };
  // The mean colour of a band of a picture or video (fractions of its height), drawn small.
  const band = (element, y0, y1) => {
    const canvas = document.createElement('canvas');
    canvas.width = 16;
    canvas.height = 32;
    const context = canvas.getContext('2d');
    context.drawImage(element, 0, 0, 16, 32);
    const rows = context.getImageData(4, Math.round(32 * y0), 8, Math.max(1, Math.round(32 * (y1 - y0)))).data;
    const sum = [0, 0, 0];
    for (let i = 0; i < rows.length; i += 4) for (let c = 0; c < 3; c += 1) sum[c] += rows[i + c];
    return sum.map((v) => Math.round(v / (rows.length / 4)));
  };
  const look = (element, width, height) => ({ width, height, top: band(element, 0.05, 0.3), bottom: band(element, 0.7, 0.95) });

  // The last pointer events the page saw, for a report that says why a drag did nothing.
  const pointers = [];
  for (const type of ['pointerdown', 'pointermove', 'pointerup', 'pointercancel', 'lostpointercapture']) {
    window.addEventListener(
      type,
      (e) => {
        pointers.push([e.type, Math.round(e.clientX), Math.round(e.clientY), e.buttons, String(e.target && e.target.className).slice(0, 40)]);
        if (pointers.length > 24) pointers.shift();
      },
      true,
    );
  }
  const cardOf = (name) => Array.from(document.querySelectorAll('.clip-card')).find((c) => c.getAttribute('aria-label')?.startsWith(`${name}，`));
  // A card dragged into the stage's one cell with the pointer.
  const dragIntoCell = async (card, name) => {
    const cell = document.querySelector('[data-collage-slot-id="full"]');
    const [cx, cy] = screenPoint(card, 0.5, 0.6);
    const [sx, sy] = screenPoint(cell);
    await input('mousemove', cx, cy, 'sleep', '0.1', 'mousedown', '1', 'sleep', '0.1', 'mousemove', cx + 12, cy + 4, 'sleep', '0.1',
      'mousemove', Math.round((cx + sx) / 2), Math.round((cy + sy) / 2), 'sleep', '0.1', 'mousemove', sx, sy, 'sleep', '0.2', 'mouseup', '1');
    await until(`${name} in the stage`, () => cell.getAttribute('aria-label').includes(`已放入 ${name}`));
    await until(`the drag of ${name} to end`, () => !document.querySelector('.source-drag-ghost'));
    return cell;
  };
  // The timeline takes a drag of its selection about a second of source to the right.
  const dragSelection = async (name) => {
    const leading = document.querySelector('.timeline-trim-handle.leading');
    const startBefore = Number(leading.getAttribute('aria-valuenow'));
    const selection = document.querySelector('.selection-window');
    const viewport = document.querySelector('.timeline-viewport');
    const dx = Math.round((1000 / given.movieMs) * viewport.getBoundingClientRect().width);
    const [x0, y0] = screenPoint(selection);
    await input('mousemove', x0, y0, 'sleep', '0.1', 'mousedown', '1', 'sleep', '0.1', 'mousemove', x0 + 5, y0, 'sleep', '0.1',
      'mousemove', x0 + Math.round(dx / 2), y0, 'sleep', '0.1', 'mousemove', x0 + dx, y0, 'sleep', '0.2', 'mouseup', '1');
    await until(`the timeline of ${name} to take the drag`, () => Number(leading.getAttribute('aria-valuenow')) > startBefore);
    await until(`the timeline drag of ${name} to end`, () => !document.querySelector('.filmstrip.is-dragging'));
    return leading;
  };
  let given;
  try {
    await until('the page', () => document.querySelector('.preview-stage'));
    given = JSON.parse(await bridge.invoke('test-wait-line'));

    await locatePage();

    // The media framework's first start in a fresh home can take longer than a thumbnail may.
    const { video: warm, loaded: warmed } = loadMovie(given.movies[0]);
    await Promise.race([warmed, sleep(45_000)]);
    warm.removeAttribute('src');
    warm.load();

    // What each stage video shows from its first frame on, caught as it happens (media events
    // do not bubble, but pass the document on their way in): every size it reports, and the
    // first picture it can draw.
    const shown = new Map();
    const watch = (event) => {
      const video = event.target;
      if (!(video instanceof HTMLVideoElement) || !video.classList.contains('motion-preview-video')) return;
      if (!shown.has(video.src)) shown.set(video.src, { sizes: [], first: null });
      const record = shown.get(video.src);
      if (!video.videoWidth || !video.videoHeight) return;
      const size = [video.videoWidth, video.videoHeight];
      const last = record.sizes[record.sizes.length - 1];
      if (!last || last[0] !== size[0] || last[1] !== size[1]) record.sizes.push(size);
      if (record.first || video.readyState < 2) return;
      try {
        const picture = look(video, size[0], size[1]);
        if ([...picture.top, ...picture.bottom].some((v) => v > 0)) record.first = picture;
      } catch (error) {
        record.first = { error: String(error) };
      }
    };
    for (const type of ['loadedmetadata', 'loadeddata', 'resize', 'seeked', 'timeupdate', 'playing']) document.addEventListener(type, watch, true);

    const placed = [];
    for (const [index, movie] of given.movies.entries()) {
      const name = movie.split('/').pop();
      await step(`clip ${index + 1}: ${name}`);
      bridge.__emit('file-drop', { kind: 'drop', paths: [movie] });
      const card = await until(`the card of ${name}`, () => cardOf(name));
      await until(`the card of ${name} selected`, () => card.getAttribute('aria-pressed') === 'true');
      const cell = await dragIntoCell(card, name);
      const video = await until(`the stage video of ${name}`, () => {
        const v = cell.querySelector('.motion-preview-video');
        return v && v.readyState >= 2 ? v : null;
      });
      const thumb = await until(`the card thumbnail of ${name}`, () => {
        const img = card.querySelector('.clip-thumb-image');
        return img && img.complete && img.naturalWidth > 0 ? img : null;
      });
      await until(`the film strip of ${name}`, () => document.querySelector('.film-keyframe-control[data-phase="ready"]'));
      await until(`the timeline thumbnails of ${name}`, () => document.querySelectorAll('.filmstrip-frames img').length > 0);

      const leading = await dragSelection(name);

      // The export button opens its dialog; Escape closes it.
      await click(button('生成 Live Photo'));
      const dialog = await until(`the export dialog after ${name}`, () => document.querySelector('.destination-card'));
      await until(`the focus in the export dialog after ${name}`, () => dialog.contains(document.activeElement));
      await input('key', 'Escape');
      await until(`the export dialog after ${name} to close`, () => !document.querySelector('.destination-card'));

      placed.push({
        name,
        start: Number(leading.getAttribute('aria-valuenow')),
        first: shown.get(video.src)?.first ?? null,
        sizes: shown.get(video.src)?.sizes ?? [],
        thumbnail: look(thumb, thumb.naturalWidth, thumb.naturalHeight),
      });
    }

    // A double-click on the middle of the top card's × in the scrolling list: its first click
    // removes that clip and the list closes up, its second lands on the next card's ×, whose
    // clip (in the cell, with its own start and zoom) stays. Then Enter and Space on a focused
    // ×, each a removal.
    const names = () => Array.from(document.querySelectorAll('.clip-card .clip-name'), (n) => n.textContent);
    const [top, next] = names();
    await step(`a double-click on the × of ${top}`);
    await dragIntoCell(cardOf(next), next);
    await dragSelection(next);
    await click(document.querySelector('[data-collage-slot-id="full"]'));
    await click(button('放大画面'));
    const cellLook = () => ({
      cell: document.querySelector('[data-collage-slot-id="full"]').getAttribute('aria-label'),
      start: document.querySelector('.timeline-trim-handle.leading')?.getAttribute('aria-valuenow') ?? null,
      zoom: document.querySelector('.zoom-value')?.textContent ?? null,
      keyFrame: document.querySelector('[role="slider"][aria-label="Live Photo 关键帧"]')?.getAttribute('aria-valuenow') ?? null,
    });
    await until('the zoom of 110 %', () => cellLook().zoom === '110%');
    const clicks = [];
    document.addEventListener('click', (e) => {
      const remove = e.target.closest && e.target.closest('.clip-remove');
      if (remove) clicks.push([remove.getAttribute('aria-label'), e.detail]);
    }, true);
    const list = document.querySelector('.clip-list');
    list.scrollTop = 0;
    await sleep(300);
    const cardsBefore = names();
    const cellBefore = cellLook();
    const listScrolls = list.scrollHeight > list.clientHeight;
    // The pointer comes in from the card's middle to the middle of its × (the list scrolls, so
    // its scroll bar lies close by), as a person's would.
    const topCard = cardOf(top);
    const [cx, cy] = screenPoint(topCard);
    const [rx, ry] = screenPoint(topCard.querySelector('.clip-remove'));
    await input('mousemove', cx, cy, 'sleep', '0.2', 'mousemove', Math.round((cx + rx) / 2), ry, 'sleep', '0.1', 'mousemove', rx, ry, 'sleep', '0.3',
      'click', '--repeat', '2', '1');
    await sleep(1000);
    const cardsAfter = names();
    const cellAfter = cellLook();
    const doubleClick = clicks.splice(0);
    const byKey = [];
    for (const key of ['Return', 'space']) {
      const [name] = names().slice(-1);
      cardOf(name).querySelector('.clip-remove').focus();
      await input('key', key);
      await until(`${name} removed by ${key}`, () => !cardOf(name), 10_000).catch(() => null);
      byKey.push({ key, name, clicks: clicks.splice(0), left: names().length });
    }

    // The timeline zoomed in so that it scrolls: a drag pressed 2 px above the strip's lower edge
    // moves the selection; the scroll bar keeps to its own lane below the strip.
    await step('a drag on the lower edge of the zoomed timeline');
    for (let i = 0; i < 4; i += 1) await click(button('放大时间线'));
    const viewport = document.querySelector('.timeline-viewport');
    await until('the timeline at 200 %', () => document.querySelector('.timeline-toolbar output')?.textContent === '200%', 10_000).catch(() => null);
    await sleep(300);
    const leading = document.querySelector('.timeline-trim-handle.leading');
    const edge = { scrolls: viewport.scrollWidth > viewport.clientWidth, startBefore: Number(leading.getAttribute('aria-valuenow')), scrollBefore: viewport.scrollLeft };
    const strip = document.querySelector('.filmstrip').getBoundingClientRect();
    const selection = document.querySelector('.selection-window').getBoundingClientRect();
    const inView = viewport.getBoundingClientRect();
    const ex = Math.round(offset.x + (Math.max(selection.left, inView.left) + Math.min(selection.right, inView.right)) / 2);
    const ey = Math.round(offset.y + strip.bottom - 2);
    await input('mousemove', ex, ey - 30, 'sleep', '0.1', 'mousemove', ex, ey, 'sleep', '0.3', 'mousedown', '1', 'sleep', '0.1', 'mousemove', ex + 5, ey, 'sleep', '0.1',
      'mousemove', ex + 40, ey, 'sleep', '0.2', 'mouseup', '1');
    await sleep(500);
    await until('the timeline drag to end', () => !document.querySelector('.filmstrip.is-dragging'), 10_000).catch(() => null);
    Object.assign(edge, { startAfter: Number(leading.getAttribute('aria-valuenow')), scrollAfter: viewport.scrollLeft });

    await report({ kind: 'session', placed, removal: { cardsBefore, listScrolls, cardsAfter, clicks: doubleClick, cellBefore, cellAfter, byKey }, edge });
    await bridge.invoke('test-wait-line');
    await bridge.invoke('exit_app');
  } catch (error) {
    await report({ kind: 'error', message: String(error && error.message), pointers });
    await bridge.invoke('exit_app');
  }
})();
