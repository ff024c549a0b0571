// Test-only probe for the key-frame control's 3D props in the real window: waits until both
// props have settled (model drawn, or flat drawing), then reports their state, where they are
// on screen, whether the web view offers WebGL at all and how the model fetches went. One
// JSON line ("test-report"); "test-wait-line" waits for the driver's screenshot.
(async () => {
  localStorage.setItem('tessel.onboarding.import-guide.v1', 'completed');
  try {
    const props = () => Array.from(document.querySelectorAll('.film-object-model'));
    // Props that never settle are reported as they are.
    const settled = () => props().length === 2 && props().every((p) => p.dataset.modelStatus !== 'loading');
    await until('the props to settle', settled).catch(() => {});
    // Two frames more, so what the report says is on screen.
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const probe = document.createElement('canvas');
    const gl = probe.getContext('webgl2') || probe.getContext('webgl');
    // The model files the renderer module names, fetched as it fetches them, under the
    // page's security policy.
    const main = document.querySelector('script[type="module"][src]');
    const mainSource = main ? await fetch(main.src).then((r) => r.text()) : '';
    const chunkName = (mainSource.match(/filmObjectRenderer-[A-Za-z0-9_-]+\.js/) || [])[0];
    const chunk = chunkName ? new URL(`assets/${chunkName}`, location.href).href : null;
    const source = chunk ? await fetch(chunk).then((r) => r.text()) : '';
    const fetches = {};
    for (const name of new Set(source.match(/(TesselFilm|PreviewLoupe)-[A-Za-z0-9_-]+\.usdz/g) || [])) {
      fetches[name.split('-')[0]] = await fetch(new URL(`assets/${name}`, location.href)).then(
        async (r) => ({ status: r.status, bytes: (await r.arrayBuffer()).byteLength }),
        (e) => ({ error: String(e) }),
      );
    }
    const ratio = window.devicePixelRatio || 1;
    await report({
      kind: 'props',
      webgl: gl ? String(gl.getParameter(gl.RENDERER)) : null,
      statuses: Object.fromEntries(props().map((p) => [p.classList[1], p.dataset.modelStatus])),
      boxes: Object.fromEntries(
        props().map((p) => {
          const r = p.getBoundingClientRect();
          return [p.classList[1], [r.left * ratio, r.top * ratio, r.width * ratio, r.height * ratio].map(Math.round)];
        }),
      ),
      chunk: Boolean(chunk),
      fetches,
    });
    await bridge.invoke('test-wait-line');
    await bridge.invoke('exit_app');
  } catch (error) {
    await report({ kind: 'error', message: String(error && error.message) });
    await bridge.invoke('exit_app');
  }
})();
