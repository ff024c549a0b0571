// Test-only probe for the web view's tooltips in the real window, with real X input run by the
// driver: a card's tooltip goes when the card list scrolls under the still pointer and comes
// back for the card under it once the pointer moves; a secondary click right after the pointer
// came onto a card shows no tooltip over the library's menu, nor a click on 反馈 over its
// popover; the duration select's tooltip does not lie over its open list; a card dragged onto
// the film strip shows no tooltip until it is let go. The driver answers {kind "windows"} with the shell's visible windows
// (x, y, width, height), so the probe sees the tooltip windows GTK shows. One report line at
// the end.
(async () => {
  localStorage.setItem('tessel.onboarding.import-guide.v1', 'completed');
  const windows = async () => {
    await report({ kind: 'windows' });
    return JSON.parse(await bridge.invoke('test-wait-line'));
  };
  // The shell's windows besides the page's own (the largest).
  const others = async () => {
    const all = await windows();
    const main = all.reduce((a, b) => (a[2] * a[3] >= b[2] * b[3] ? a : b));
    return all.filter((w) => w !== main);
  };
  // Waits up to `ms` for a window that `test` accepts. With a pointer point, a hand resting
  // there: GTK asks for the tooltip on a move, sometimes before WebKit knows the element under
  // the pointer, and then asks again only on the next move, so the pointer shifts by a pixel
  // every 3 s of waiting.
  let pointerAt = null;
  const appears = async (test, ms, point = null) => {
    const until = performance.now() + ms;
    let nudgeAt = performance.now() + 3000;
    let nudges = 0;
    do {
      const found = (await others()).find(test);
      if (found) return found;
      if (point && performance.now() > nudgeAt) {
        nudges += 1;
        pointerAt = [point[0] + (nudges % 2), point[1]];
        await input('mousemove', ...pointerAt);
        nudgeAt = performance.now() + 3000;
      }
      await sleep(100);
    } while (performance.now() < until);
    return null;
  };
  // The most windows besides the page's own (that `test` accepts) seen over `ms`.
  const mostOver = async (ms, test = () => true) => {
    const until = performance.now() + ms;
    let most = [];
    do {
      const seen = (await others()).filter(test);
      if (seen.length > most.length) most = seen;
      await sleep(100);
    } while (performance.now() < until);
    return most;
  };
  // WebKit's own move where the pointer stands (after a scroll or a click): the page sees it
  // as a mousemove at the same screen point. Waited for (at most 3 s) so that the watch after
  // it covers the moment a tooltip would come back.
  const movesSeen = [];
  window.addEventListener('mousemove', (e) => movesSeen.push([e.screenX, e.screenY]), true);
  const webKitMove = async ([x, y], since) => {
    for (let i = 0; i < 30 && !movesSeen.slice(since).some(([mx, my]) => mx === x && my === y); i += 1) await sleep(100);
  };
  try {
    await until('the page', () => document.querySelector('.preview-stage'));
    const movies = JSON.parse(await bridge.invoke('test-wait-line'));
    await locatePage();
    const { video: warm, loaded: warmed } = loadMovie(movies[0]);
    await warmed;
    warm.removeAttribute('src');
    warm.load();
    bridge.__emit('file-drop', { kind: 'drop', paths: movies });
    await until('the cards', () => document.querySelectorAll('.clip-card').length === movies.length);
    const list = document.querySelector('.clip-list');
    await until('a card list that scrolls', () => list.scrollHeight > list.clientHeight + 100);

    await step('card tooltip');
    const card = document.querySelectorAll('.clip-card')[1];
    const point = screenPoint(card, 0.4, 0.5);
    await input('mousemove', point[0] - 4, point[1], 'sleep', '0.2', 'mousemove', ...point);
    pointerAt = point;
    const before = await appears(() => true, 30_000, point);
    const scrolledFrom = list.scrollTop;
    const since = movesSeen.length;
    await input('click', '--repeat', '3', '--delay', '60', '5');
    await until('the list scrolled', () => list.scrollTop > scrolledFrom + 60);
    await webKitMove(pointerAt, since);
    const afterScroll = await mostOver(1500);
    // A move of the pointer brings the tooltip of the card now under it.
    const moved = [point[0] + 3, point[1]];
    await input('mousemove', ...moved);
    const afterMove = await appears(() => true, 30_000, moved);

    // A secondary click right after the pointer came onto a card (a click elsewhere before, so
    // the page reports that move): the card's tooltip stays off the library's own menu.
    await step('context menu');
    await click(document.querySelector('.library-heading .panel-heading'));
    const listBox = list.getBoundingClientRect();
    const inView = Array.from(document.querySelectorAll('.clip-card')).filter((c) => {
      const b = c.getBoundingClientRect();
      return b.top >= listBox.top && b.bottom <= listBox.bottom;
    });
    await input('mousemove', ...screenPoint(inView[inView.length - 1], 0.5, 0.5), 'click', '3');
    await until('the context menu', () => document.querySelector('.material-context-menu'));
    const overMenu = await mostOver(2500);
    await input('key', 'Escape');
    await until('the menu closed', () => !document.querySelector('.material-context-menu'));
    // The same with a click on 反馈: its tooltip stays off the popover the click opened.
    await click(document.querySelector('.library-heading .panel-heading'));
    const feedback = button('反馈与支持');
    await input('mousemove', ...screenPoint(feedback), 'click', '1');
    await until('the feedback popover', () => document.getElementById('feedback-popover'));
    const overPopover = await mostOver(2500);
    await input('key', 'Escape');
    await until('the popover closed', () => !document.getElementById('feedback-popover'));

    await step('select tooltip');
    card.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await until('the selection', () => card.getAttribute('aria-pressed') === 'true');
    document.querySelector('[data-collage-slot-id="full"]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    const select = await until('the duration select', () => document.querySelector('select[aria-label="所有画格的 Live 时长"]'));
    const [sx, sy] = screenPoint(select);
    // The open list is about as wide as the select and holds its seven entries; any other
    // window is a tooltip.
    const box = select.getBoundingClientRect();
    const isList = (w) => Math.abs(w[2] - box.width) <= 16 && w[3] >= 4 * box.height;
    await input('mousemove', sx - 4, sy, 'sleep', '0.2', 'mousemove', sx, sy);
    pointerAt = [sx, sy];
    // GTK puts a tooltip just under the pointer.
    const selectBefore = await appears((w) => !isList(w) && w[1] >= sy && w[1] <= sy + 80, 30_000, [sx, sy]);
    const clicked = movesSeen.length;
    await input('click', '1');
    const listShown = await appears(isList, 30_000);
    await webKitMove(pointerAt, clicked);
    const overList = await mostOver(1500, (w) => !isList(w));
    await input('key', 'Escape');
    for (let i = 0; i < 50 && (await others()).some(isList); i += 1) await sleep(100);

    // A card dragged onto the film strip (with its long tooltip) and held there, the hand
    // still moving a little: no tooltip while the button is down; once it is let go and the
    // pointer moves on, the strip's tooltip comes.
    await step('drag tooltip');
    await until('the film strip', () => document.querySelector('.film-keyframe-control[data-phase="ready"]'));
    const shownCard = Array.from(document.querySelectorAll('.clip-card')).find((c) => {
      const b = c.getBoundingClientRect();
      const l = list.getBoundingClientRect();
      return b.top >= l.top && b.bottom <= l.bottom;
    });
    const from = screenPoint(shownCard, 0.5, 0.5);
    const onStrip = screenPoint(document.querySelector('.film-keyframe-strip-viewport'), 0.3, 0.5);
    const path = [1, 2, 3, 4, 5, 6].flatMap((k) => ['sleep', '0.1', 'mousemove', ...from.map((v, i) => Math.round(v + ((onStrip[i] - v) * k) / 6))]);
    await input('mousemove', ...from, 'sleep', '0.2', 'mousedown', '1', ...path);
    await until('the card drag', () => document.querySelector('.card-drag-ghost'));
    const duringDrag = await appears(() => true, 7000, onStrip);
    await input('mouseup', '1');
    await until('the drag ended', () => !document.querySelector('.card-drag-ghost'));
    const released = [onStrip[0] + 3, onStrip[1]];
    await input('mousemove', ...released);
    const afterDrag = await appears(() => true, 30_000, released);

    await report({
      kind: 'tooltips',
      card: { before, afterScroll, afterMove, overMenu, overPopover },
      select: { before: selectBefore, list: listShown, overList },
      drag: { during: duringDrag, after: afterDrag },
    });
    await bridge.invoke('test-wait-line');
    await bridge.invoke('exit_app');
  } catch (error) {
    await report({ kind: 'error', message: String(error && error.message) });
    await bridge.invoke('exit_app');
  }
})();
