// Test-only probe for one export in the real window, driven with real input: the probe finds
// where things are on the screen and asks the driver (over "test-report") to move the X
// pointer and press keys with xdotool; the driver answers each request with a line
// ("test-wait-line"). The first line the driver gives holds the movie and the target folder.
(async () => {
  localStorage.setItem('tessel.onboarding.import-guide.v1', 'completed');
  const press = async (element, ...keys) => {
    element.focus();
    await until('the focus', () => document.activeElement === element);
    await input('key', '--delay', '60', ...keys);
  };

  try {
    await until('the page', () => document.querySelector('.preview-stage'));
    const paths = JSON.parse(await bridge.invoke('test-wait-line'));

    // Where the page lies on the screen.
    await locatePage();

    // The media framework's first start in a fresh home can take longer than a thumbnail may;
    // one plain load first keeps that out of the test.
    const { video: warm, loaded: warmed } = loadMovie(paths.movie);
    // Bounded, so a media framework that never answers comes back as a named error report.
    await Promise.race([
      warmed,
      sleep(45_000).then(() => {
        throw new Error(`stalled waiting for the warm-up load of the movie (readyState ${warm.readyState}, networkState ${warm.networkState})`);
      }),
    ]);
    warm.removeAttribute('src');
    warm.load();

    // The clip comes in through the library's own file dialog.
    // On a busy machine the location field's completion can open late and take the first
    // Return; while the dialog stays open, it gets another.
    const openDialog = '选择视频或 Live Photo';
    await click(document.querySelector('.import-files'));
    await input('search', '--sync', '--onlyvisible', '--name', openDialog, 'windowfocus', '--sync', '%1');
    await input('sleep', '0.3', 'key', 'ctrl+l', 'sleep', '0.2', 'type', '--delay', '20', paths.movie);
    await input('sleep', '0.3', 'key', 'Return');
    await step('card');
    const cardWithin15s = () => until('the card', () => document.querySelector('.clip-card'), 300).catch(() => null);
    for (let attempt = 0; attempt < 3 && !(await cardWithin15s()); attempt += 1) {
      if (!(await query('search', '--onlyvisible', '--name', openDialog))) break;
      await step('the open dialog took another Return');
      await input('search', '--onlyvisible', '--name', openDialog, 'windowfocus', '--sync', '%1');
      await input('sleep', '0.5', 'key', 'Return');
    }
    const card = await until('the card', () => document.querySelector('.clip-card'));
    // The card is chosen, then the one cell of the single-clip layout.
    await click(card);
    await until('the selection', () => card.getAttribute('aria-pressed') === 'true');
    await click(document.querySelector('[data-collage-slot-id="full"]'));
    await until('the timeline', () => document.querySelector('.timeline-panel:not(.timeline-empty) .selection-window'));

    await step('timeline');
    // The duration: a preset from the select by keys, then two steps of the trailing handle.
    const select = document.querySelector('select[aria-label="所有画格的 Live 时长"]');
    const presetBefore = select.value;
    await press(select, 'Up');
    await sleep(300);
    if (select.value !== '2000') await input('key', 'Escape');
    await until('the preset', () => select.value === '2000');
    const trailing = document.querySelector('.timeline-trim-handle.trailing');
    await press(trailing, 'Right', 'Right');
    await until('2.2 s', () => document.querySelector('.selection-label').textContent.startsWith('2.2 秒'));
    const duration = { presetBefore, preset: '2000', label: document.querySelector('.selection-label').textContent, options: Array.from(select.options).map((o) => o.textContent) };

    await step('duration set');
    // The clip's start: the selection window dragged about a second of source to the right.
    const viewport = document.querySelector('.timeline-viewport');
    const windowBox = document.querySelector('.selection-window');
    const leading = document.querySelector('.timeline-trim-handle.leading');
    const perMs = viewport.getBoundingClientRect().width / paths.movieMs;
    // The pointer events the page saw during the drag, for the report.
    const pointerSeen = [];
    const seePointer = (e) => pointerSeen.push([e.type, e.clientX, e.buttons, e.target.className]);
    window.addEventListener('pointerdown', seePointer, true);
    window.addEventListener('pointermove', seePointer, true);
    window.addEventListener('pointerup', seePointer, true);
    const [x0, y0] = screenPoint(windowBox);
    const dx = Math.round(1000 * perMs);
    await input('mousemove', x0, y0, 'sleep', '0.1', 'mousedown', '1', 'sleep', '0.1',
      'mousemove', x0 + 5, y0, 'sleep', '0.1', 'mousemove', x0 + Math.round(dx / 2), y0, 'sleep', '0.1',
      'mousemove', x0 + dx, y0, 'sleep', '0.2', 'mouseup', '1');
    // The driver answers once xdotool has sent the events; the web view may still be handing
    // them to the page, and before the press is handled no drag shows either.
    await until('the pointer release', () => pointerSeen.some((p) => p[0] === 'pointerup'));
    await until('the drag end', () => !document.querySelector('.filmstrip.is-dragging'));
    const startMs = Number(leading.getAttribute('aria-valuenow'));
    window.removeEventListener('pointerdown', seePointer, true);
    window.removeEventListener('pointermove', seePointer, true);
    window.removeEventListener('pointerup', seePointer, true);

    await step('start moved');
    // The key frame: a click on the film strip at 1.5 s of the Live duration.
    const control = await until('the film strip', () => document.querySelector('.film-keyframe-control[data-phase="ready"]'));
    const loupe = document.querySelector('[aria-label="Live Photo 关键帧"]');
    const strip = control.querySelector('.film-keyframe-strip-viewport');
    const rootBox = control.getBoundingClientRect();
    const axisWidth = Math.max(1, rootBox.width - 75 - 23.5);
    const stripBox = strip.getBoundingClientRect();
    const wanted = 1500;
    await click(strip, (rootBox.left + 64 + (wanted / 2200) * axisWidth - stripBox.left) / stripBox.width);
    await until('the key frame', () => loupe.getAttribute('aria-valuenow') === String(wanted), 100).catch(() => {});
    const keyFrameMs = Number(loupe.getAttribute('aria-valuenow'));

    await step('key frame');
    // The export dialog: its size for the chosen quality, the folder, then the folder dialog.
    await click(button('生成 Live Photo'));
    const chosenSize = await until('the export dialog', () =>
      document.querySelector('.export-quality-picker button[aria-pressed="true"] small'),
    );
    const size = chosenSize.textContent.split('×').map((s) => Number(s.trim()));
    const folderChoice = Array.from(document.querySelectorAll('[role="radio"]')).find((b) => b.textContent.includes('文件夹'));
    await click(folderChoice);
    await until('the folder choice', () => folderChoice.getAttribute('aria-checked') === 'true');
    await click(button('导出到文件夹'));
    await step('folder dialog');
    const stages = [];
    const watch = setInterval(() => {
      const bar = document.querySelector('.export-progress');
      const label = bar && bar.getAttribute('aria-label');
      if (label && stages[stages.length - 1] !== label) stages.push(label);
    }, 5);
    // The folder dialog: the typed folder path and Return choose it. On a busy machine the
    // location field's completion can take the first Return; while the dialog stays open, it
    // gets another.
    const title = '选择 Live Photo 配对文件的保存位置';
    await input('search', '--sync', '--onlyvisible', '--name', title, 'windowfocus', '--sync', '%1');
    await input('sleep', '0.5', 'key', 'ctrl+l', 'sleep', '0.3', 'type', '--delay', '20', paths.folder);
    await input('sleep', '0.3', 'key', 'Return');
    const dialogGone = () => until('the folder dialog closing', () => document.querySelector('.export-progress') || document.getElementById('export-status-title'), 200).catch(() => null);
    for (let attempt = 0; attempt < 3 && !(await dialogGone()); attempt += 1) {
      if (!(await query('search', '--onlyvisible', '--name', title))) break;
      await step('the folder dialog took another Return');
      await input('search', '--onlyvisible', '--name', title, 'windowfocus', '--sync', '%1');
      await input('sleep', '0.5', 'key', 'Return');
    }
    const heading = await until('the result view', () => {
      const title = document.getElementById('export-status-title');
      return title && title.textContent !== '正在导出' ? title : null;
    }, 4800);
    clearInterval(watch);
    // The running view's cancel went with it; the result's first control has the focus, so
    // its keys (Escape) reach the dialog.
    const focusName = () => {
      const el = document.activeElement;
      return !el || el === document.body ? '(body)' : el.getAttribute('aria-label') || el.textContent.trim();
    };
    await until('the focus on the result', () => focusName() === '关闭', 200).catch(() => {});
    const result = {
      focused: focusName(),
      heading: heading.textContent,
      text: heading.closest('.export-card').querySelector('p').textContent,
      buttons: Array.from(heading.closest('.export-card').querySelectorAll('button')).map((b) => b.getAttribute('aria-label') || b.textContent.trim()),
    };
    await report({ kind: 'exported', duration, startMs, pointers: pointerSeen, keyFrameMs, size, stages, result });
    await bridge.invoke('test-wait-line');

    await click(button('继续编辑'));
    await until('the dialog closed', () => !document.querySelector('.export-card'));
    await report({ kind: 'closed' });
    await bridge.invoke('test-wait-line');
    await bridge.invoke('exit_app');
  } catch (error) {
    await report({ kind: 'error', message: String(error && error.message), offset });
    await bridge.invoke('exit_app');
  }
})();
