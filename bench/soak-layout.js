// Run by window-soak.mjs in the test build of the shell before a soak: finds where the
// soak's targets lie in the page, so the soak itself can drive the shipped shell, which has no
// probe, with X input alone. The movies come in by the shell's drop event, are placed with the
// X pointer (a card, then a cell), and every template is chosen once; reported in one
// "layout" line, in CSS pixels of the page (the soak adds where the page lies on the screen):
//   guide: the first-run guide's close button; addFiles: the library's "添加素材" button;
//   cards: each movie's card by file name; templates: each template's button with its cells
//   (after choosing it, the three movies placed in the three-cell ones); stage: a point of the
//   stage's own background (hold and Space start there); duration: the Live duration's list
//   and its options in order; timeline: the selection window and the viewport; loupe: the
//   key-frame control's strip; exportButton; exportDialog: its destinations by label, its
//   export button and its close button.
// The driver's one line on standard input: {"movies": [paths]}.
(async () => {
  const rect = (element) => {
    if (!element) return null;
    const box = element.getBoundingClientRect();
    return { x: Math.round(box.left), y: Math.round(box.top), width: Math.round(box.width), height: Math.round(box.height) };
  };
  const fail = async (message) => {
    await report({ kind: 'shot', name: 'failed' });
    await bridge.invoke('test-wait-line');
    await report({ kind: 'error', message });
    await bridge.invoke('exit_app');
  };
  try {
    await until('the page', () => document.querySelector('.preview-stage'));
    const given = JSON.parse(await bridge.invoke('test-wait-line'));
    await locatePage();
    const layout = { kind: 'layout', page: { x: offset.x, y: offset.y, width: window.innerWidth, height: window.innerHeight } };

    const guide = await until('the first-run guide', () => document.querySelector('.first-run-overlay [role="dialog"]'), 400).catch(() => null);
    if (guide) {
      const close = guide.querySelector('.first-run-close');
      layout.guide = rect(close);
      await click(close);
      await until('the guide to close', () => !document.querySelector('.first-run-overlay [role="dialog"]'));
    }
    layout.addFiles = rect(document.querySelector('.import-button.import-files'));

    bridge.__emit('file-drop', { kind: 'drop', paths: given.movies });
    const names = given.movies.map((p) => p.split('/').pop());
    const cardOf = (name) => Array.from(document.querySelectorAll('.clip-card')).find((c) => c.getAttribute('aria-label')?.startsWith(`${name}，`));
    await until('the cards', () => names.every((n) => cardOf(n) && cardOf(n).querySelector('.clip-thumb-image')));
    await sleep(500);
    layout.cards = Object.fromEntries(names.map((n) => [n, rect(cardOf(n))]));

    layout.templates = [];
    for (const choice of Array.from(document.querySelectorAll('.template-card'))) {
      await click(choice);
      await until('the template chosen', () => choice.classList.contains('selected'));
      await sleep(600);
      const cells = Array.from(document.querySelectorAll('[data-collage-slot-id]'));
      if (cells.length === 3 && !layout.timeline) {
        // The movies go into the cells: a card, then an empty cell.
        for (const [i, cell] of cells.entries()) {
          await click(cardOf(names[i % names.length]));
          await sleep(300);
          await click(cell, 0.5, 0.5);
          await until('the movie in its cell', () => cell.querySelector('.motion-preview-video'));
          await sleep(300);
        }
        await until('the timeline', () => document.querySelector('.selection-window'));
        await sleep(800);
        const select = document.querySelector('select[aria-label="所有画格的 Live 时长"]');
        layout.duration = { rect: rect(select), options: Array.from(select.options).map((o) => o.value), value: select.value };
        layout.timeline = { selection: rect(document.querySelector('.selection-window')), viewport: rect(document.querySelector('.timeline-viewport')) };
        layout.loupe = rect(document.querySelector('.film-keyframe-strip-viewport') || document.querySelector('.film-keyframe-control'));
        const stage = document.querySelector('.preview-stage');
        // A point that hits the stage itself: its top padding, away from the bar's buttons.
        const box = stage.getBoundingClientRect();
        let point = null;
        for (let y = box.top + 4; y < box.bottom && !point; y += 6) {
          for (let x = box.left + 8; x < box.right && !point; x += 12) {
            if (document.elementFromPoint(x, y) === stage) point = { x: Math.round(x), y: Math.round(y) };
          }
        }
        layout.stage = point;
        layout.exportButton = rect(button('生成 Live Photo'));
        await click(button('生成 Live Photo'));
        const dialog = await until('the export dialog', () => document.querySelector('.destination-card'));
        await sleep(500);
        layout.exportDialog = {
          destinations: Object.fromEntries(Array.from(dialog.querySelectorAll('.destination-choices button')).map((b) => [b.textContent.trim(), rect(b)])),
          exportButton: rect(dialog.querySelector('.destination-export')),
          close: rect(dialog.querySelector('.overlay-close')),
        };
        await report({ kind: 'shot', name: 'export-dialog' });
        await bridge.invoke('test-wait-line');
        await input('key', 'Escape');
        await until('the export dialog to close', () => !document.querySelector('.destination-card'));
      }
      layout.templates.push({
        id: choice.getAttribute('aria-label'),
        rect: rect(choice),
        cells: cells.map((c) => ({ id: c.getAttribute('data-collage-slot-id'), rect: rect(c) })),
      });
    }
    await report({ kind: 'shot', name: 'last-template' });
    await bridge.invoke('test-wait-line');
    if (!layout.timeline) return fail('no template with three cells');
    await report(layout);
    await bridge.invoke('exit_app');
  } catch (error) {
    await fail(String(error && error.message));
  }
})();
