// Test-only probe, injected into the page by the test build of the shell. It drives the
// bridge the way the page does and reports each step as one JSON line on the shell's stdout
// ("test-report"); "test-wait-line" waits for the test driver to say go.
(async () => {
  try {
    // A page path the shell does not have shows the page itself, assets and all.
    if (location.pathname !== '/index.html' && location.pathname !== '/') {
      await until('the page at an unknown path', () => document.querySelector('.preview-stage'));
      await report({ kind: 'unknownPath', path: location.pathname, title: document.title });
      // The page's fallback when exit_app fails: closing the window quits the program.
      window.close();
      return;
    }
    // A second launch only shows that local storage survived the first.
    const stored = localStorage.getItem('tessel.window-probe');
    if (stored) {
      await report({ kind: 'restored', stored });
      // Asked for a window far below the minimum, the page still gets its 980 x 700.
      const resized = new Promise((resolve) => window.addEventListener('resize', resolve, { once: true }));
      await bridge.invoke('test-resize-window', { width: 200, height: 150 });
      await Promise.race([resized, sleep(3000)]);
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      await report({ kind: 'smallest', width: window.innerWidth, height: window.innerHeight });
      // In place of this page, so that the window may still be closed by the page.
      location.replace('tessel://app/no/such/page');
      return;
    }
    localStorage.setItem('tessel.window-probe', 'kept');
    // Wait for the page to have drawn its content into `root`.
    while (!(document.getElementById('root') && document.getElementById('root').childElementCount)) {
      await sleep(50);
    }
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    // The content security policy is in force: an image from an origin it does not list is blocked.
    const violation = new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true });
    });
    const img = new Image();
    img.src = 'http://127.0.0.2:9/blocked.png';
    const csp = await violation;
    // No frame loads into the page, not even one of its own; and the native side is out of
    // reach of the page's scripts and of any frame, whatever the bridge does.
    const frameBlocked = new Promise((resolve) => {
      const seen = (e) => {
        if (!e.violatedDirective.startsWith('frame-src')) return;
        document.removeEventListener('securitypolicyviolation', seen);
        resolve(e.violatedDirective);
      };
      document.addEventListener('securitypolicyviolation', seen);
    });
    const framed = document.createElement('iframe');
    framed.src = 'tessel://app/index.html';
    document.body.appendChild(framed);
    const blank = document.createElement('iframe');
    document.body.appendChild(blank);
    const reaches = (w) => Boolean(w && w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.tessel);
    const frames = { blocked: await frameBlocked, handlerInPage: reaches(window), handlerInBlankFrame: reaches(blank.contentWindow) };
    framed.remove();
    blank.remove();
    await report({ kind: 'loaded', assetBase: bridge.assetBase, origin: location.origin, csp, frames });

    // A local movie through the file server: it plays, seeks, and draws onto a canvas
    // without tainting it. The driver answers with the movie's path.
    const path = await bridge.invoke('test-wait-line');
    const video = document.createElement('video');
    video.crossOrigin = 'anonymous';
    video.muted = true;
    video.preload = 'auto';
    const once = (name) =>
      new Promise((resolve, reject) => {
        video.addEventListener(name, resolve, { once: true });
        video.addEventListener('error', () => reject(new Error(`video error ${video.error && video.error.code}`)), { once: true });
      });
    const ready = once('loadeddata');
    video.src = assetUrl(path);
    document.body.appendChild(video);
    await ready;
    // The frames the web view presents while it plays, as the page hears of them.
    let presented = 0;
    const counted = () => {
      presented += 1;
      video.requestVideoFrameCallback(counted);
    };
    if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(counted);
    await video.play();
    while (video.currentTime < 0.3) await once('timeupdate');
    video.pause();
    const seeked = once('seeked');
    video.currentTime = 2.0;
    await seeked;
    const canvas = document.createElement('canvas');
    canvas.width = 32;
    canvas.height = 18;
    const context = canvas.getContext('2d');
    context.drawImage(video, 0, 0, 32, 18);
    const pixel = Array.from(context.getImageData(16, 9, 1, 1).data);
    await report({ kind: 'video', duration: video.duration, currentTime: video.currentTime, pixel, presented });
    video.remove();
    await bridge.invoke('test-wait-line');

    const refused = [];
    for (const [cmd, args] of [
      ['spawn', { program: 'kestrel', args: [] }],
      ['spawn', { program: 'kestrel', args: ['serve', '--extra'] }],
      ['spawn', { program: '/bin/sh', args: ['serve'] }],
      ['window-close', {}],
      ['open-url', { url: 'file:///etc/passwd' }],
      ['open-url', { url: 'https://example.com', app: 'Mail' }],
      ['child-write', { pid: 1, data: 'x' }],
    ]) {
      try {
        await bridge.invoke(cmd, args);
        refused.push({ cmd, allowed: true });
      } catch (error) {
        refused.push({ cmd, allowed: false, isError: error instanceof Error, message: error.message });
      }
    }
    await report({ kind: 'refusals', results: refused });

    const lines = [];
    let waiting = null;
    bridge.on('child-stdout', (p) => {
      lines.push(p);
      if (waiting) waiting();
    });
    const { pid } = await bridge.invoke('spawn', { program: 'kestrel', args: ['serve'] });
    await bridge.invoke('child-write', { pid, data: JSON.stringify({ requestId: 'probe-1', action: 'ping', payload: {} }) + '\n' });
    while (!lines.length) await new Promise((resolve) => (waiting = resolve));
    await report({ kind: 'service', pid, line: lines[0].line, linePid: lines[0].pid });
    await bridge.invoke('test-wait-line');
    await bridge.invoke('exit_app');
  } catch (error) {
    await report({ kind: 'error', message: String(error && error.message) });
  }
})();
