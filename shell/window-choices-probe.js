// Test-only probe: clips from a disk outside every folder the file server serves by itself,
// brought in the ways a person does (the open dialog, a drop from another program, the folder
// dialog), with real X input run by the driver. The first launch imports them; a second launch
// (the library restored) shows them again, their pictures kept from the first under the file
// server's tag of each file. Each launch ends with one report line; a path never chosen stays
// refused in both, and a library card of such a path says it cannot be read (nor is its picture
// kept). The second launch then types a folder that does not exist into the folder dialog
// (whose error box then opens); the driver ends that launch with SIGTERM.
//
// Requests to the driver, each answered with a line: {kind "input", args} runs xdotool;
// {kind "query", args} runs it and answers with its exit code. The first line the driver gives
// holds the paths.
(async () => {
  localStorage.setItem('tessel.onboarding.import-guide.v1', 'completed');
  const again = localStorage.getItem('tessel.window-choices-probe') === 'first';
  localStorage.setItem('tessel.window-choices-probe', 'first');
  const cardOf = (name) => document.querySelector(`.clip-card[title="${name}"]`);
  const thumbnailOf = async (name) => {
    const card = await until(`the card of ${name}`, () => cardOf(name));
    const shown = await until(`the thumbnail of ${name}`, () => card.querySelector('.clip-thumb-image, .clip-unreadable'), 600).catch(() => null);
    if (!shown || !shown.matches('.clip-thumb-image')) return { unreadable: shown ? shown.textContent : null };
    const image = shown;
    await until(`the thumbnail picture of ${name}`, () => image.complete && image.naturalWidth > 0);
    return { pixel: middle(image) };
  };
  // The card picture kept across launches for a file, and whether it was kept for the file as
  // the file server tags it now.
  const keptOf = async (path) => {
    const kept = JSON.parse(localStorage.getItem('tessel.thumbnails.v1') || '[]');
    const entry = kept.find(([p]) => p === path);
    if (!entry) return { kept: false };
    const head = await fetch(assetUrl(path), { method: 'HEAD' });
    return { kept: true, current: entry[1] === head.headers.get('ETag') };
  };
  // A path given to the file server as the page would give it: loads or fails.
  const loads = async (path) => {
    const { video, loaded } = loadMovie(path);
    return (await loaded).type === 'loadeddata' ? { loaded: true } : { loaded: false, code: video.error && video.error.code };
  };
  // Chooses a path in the dialog of this title: the location field, the path, Return; on a busy
  // machine the field's completion can take the first Return, so while the dialog stays open it
  // gets another.
  const chooseIn = async (title, path, done) => {
    await input('search', '--sync', '--onlyvisible', '--name', title, 'windowfocus', '--sync', '%1');
    await input('sleep', '0.3', 'key', 'ctrl+l', 'sleep', '0.2', 'type', '--delay', '20', path);
    await input('sleep', '0.3', 'key', 'Return');
    const within10s = () => until(`the choice in ${title}`, done, 200).catch(() => null);
    for (let attempt = 0; attempt < 3 && !(await within10s()); attempt += 1) {
      if (!(await query('search', '--onlyvisible', '--name', title))) break;
      await step(`${title} took another Return`);
      await input('search', '--onlyvisible', '--name', title, 'windowfocus', '--sync', '%1');
      await input('sleep', '0.5', 'key', 'Return');
    }
    return until(`the choice in ${title}`, done);
  };
  // Puts a library card into the single layout's cell and reads the stage once it plays.
  const playOnStage = async (name) => {
    const card = await until(`the card of ${name}`, () => cardOf(name));
    await click(card);
    await until('the selection', () => card.getAttribute('aria-pressed') === 'true');
    await click(document.querySelector('[data-collage-slot-id="full"]'));
    const video = await until('the stage video', () => document.querySelector('.motion-preview-video'));
    const stage = document.querySelector('.preview-stage');
    await until('the stage video data', () => video.readyState >= 2);
    return until('the stage playing', () =>
      stage.dataset.playback === 'playing' && !video.paused && video.currentTime > 0.3
        ? { playback: stage.dataset.playback, pixel: middle(video) }
        : null,
    );
  };

  try {
    // The start-up splash takes the clicks until it has gone (under a second).
    await until('the page', () => document.querySelector('.preview-stage') && !document.querySelector('.splash'));
    const paths = JSON.parse(await bridge.invoke('test-wait-line'));
    await locatePage();
    // The media framework's first start in a fresh home can take longer than a thumbnail may.
    const warm = await loads(paths.warm);
    const never = await loads(paths.never);

    if (!again) {
      await step('open dialog');
      await click(document.querySelector('.import-files'));
      await chooseIn('选择视频或 Live Photo', paths.chosen, () => cardOf(paths.chosenName));
      const chosen = await thumbnailOf(paths.chosenName);

      await step('drop');
      const [tx, ty] = screenPoint(document.querySelector('.preview-stage'));
      await input('mousemove', '60', '60', 'sleep', '0.3', 'mousedown', '1', 'sleep', '0.3', 'mousemove', '80', '80', 'sleep', '0.3',
        'mousemove', tx - 40, ty, 'sleep', '0.3', 'mousemove', tx, ty, 'sleep', '0.5', 'mousemove', tx + 4, ty + 4, 'sleep', '0.5', 'mouseup', '1');
      const dropped = await thumbnailOf(paths.droppedName);

      await step('folder dialog');
      await click(button('导入文件夹'));
      await chooseIn('选择包含视频的文件夹', paths.folder, () => cardOf(paths.folderClipName));
      const folder = await thumbnailOf(paths.folderClipName);

      await step('stage');
      // The chosen clip lives in the first tab.
      const tab = Array.from(document.querySelectorAll('.media-project-tab [role="tab"]')).find((t) => t.textContent.includes('已导入'));
      await click(tab);
      const playing = await playOnStage(paths.chosenName);
      await report({ kind: 'first', warm, never, thumbnails: { chosen, dropped, folder }, playing });
      // A clip whose file the person never chose, as a library from elsewhere could hold it:
      // the next launch shows its card unreadable.
      await bridge.invoke('test-wait-line');
      const key = 'tessel.project-media.v2';
      const library = JSON.parse(localStorage.getItem(key));
      const { previewPath, ...like } = library.clips.find((c) => c.name === paths.chosenName);
      library.clips.push({ ...like, id: 'never-chosen-clip', sourcePath: paths.never, name: paths.neverName });
      library.projects.find((p) => p.id === 'direct-imports').clipIds.push('never-chosen-clip');
      localStorage.setItem(key, JSON.stringify(library));
      await bridge.invoke('exit_app');
      return;
    } else {
      await step('restored');
      // The cards of the first tab (active when the first launch ended) asked for their
      // pictures before the media framework had warmed up, which can take longer than a
      // thumbnail may here; the folder's tab and back shows them anew.
      const tabNamed = (name) => Array.from(document.querySelectorAll('.media-project-tab [role="tab"]')).find((t) => t.textContent.includes(name));
      await click(tabNamed('linked'));
      const folder = await thumbnailOf(paths.folderClipName);
      await click(tabNamed('已导入'));
      const chosen = await thumbnailOf(paths.chosenName);
      const dropped = await thumbnailOf(paths.droppedName);
      const playing = await playOnStage(paths.droppedName);
      const unchosen = await thumbnailOf(paths.neverName);
      // Each dialog opens where the person last chose in it; Escape leaves it.
      await click(button('导入文件夹'));
      await input('search', '--sync', '--onlyvisible', '--name', '选择包含视频的文件夹', 'windowfocus', '--sync', '%1');
      await input('sleep', '0.3', 'key', 'Escape');
      for (let i = 0; i < 200 && (await query('search', '--onlyvisible', '--name', '选择包含视频的文件夹')); i += 1) await sleep(100);
      await click(document.querySelector('.import-files'));
      await input('search', '--sync', '--onlyvisible', '--name', '选择视频或 Live Photo', 'windowfocus', '--sync', '%1');
      await input('sleep', '0.3', 'key', 'Escape');
      for (let i = 0; i < 200 && (await query('search', '--onlyvisible', '--name', '选择视频或 Live Photo')); i += 1) await sleep(100);
      const kept = { chosen: await keptOf(paths.chosen), never: await keptOf(paths.never) };
      await report({ kind: 'again', warm, never, thumbnails: { chosen, dropped, folder, unchosen }, playing, kept });
      // A folder inside one that does not exist, typed into the folder dialog: the dialog's own
      // error box opens (the driver sees to it), and the driver ends the shell from outside.
      await bridge.invoke('test-wait-line');
      await click(button('导入文件夹'));
      await input('search', '--sync', '--onlyvisible', '--name', '选择包含视频的文件夹', 'windowfocus', '--sync', '%1');
      await input('sleep', '0.3', 'key', 'ctrl+l', 'sleep', '0.2', 'type', '--delay', '20', `${paths.folder}/missing/deeper`);
      await input('sleep', '0.3', 'key', 'Return');
      await report({ kind: 'typed' });
      await bridge.invoke('test-wait-line');
      return;
    }
    await bridge.invoke('test-wait-line');
    await bridge.invoke('exit_app');
  } catch (error) {
    await report({ kind: 'error', message: String(error && error.message) });
    await bridge.invoke('exit_app');
  }
})();
