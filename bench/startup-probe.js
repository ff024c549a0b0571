// Injected by the startup bench into the test build of the shell: notes when the page first
// rendered, when the first-run guide appeared and when the media service first answered, on
// the page's wall clock, then reports them with the shell's own start-up moments and quits.
(() => {
  const bridge = window.__tesselBridge;
  const now = () => performance.timeOrigin + performance.now();
  const seen = { injected: now() };
  bridge.on('child-stdout', () => {
    if (!seen.serviceAnswer) seen.serviceAnswer = now();
  });
  const look = () => {
    const root = document.getElementById('root');
    if (!seen.firstRender && root && root.childElementCount) seen.firstRender = now();
    if (!seen.splash && document.querySelector('[aria-label="Tessel 正在启动"]')) seen.splash = now();
    if (!seen.guide && document.querySelector('.first-run-overlay [role="dialog"]')) seen.guide = now();
  };
  new MutationObserver(look).observe(document.documentElement, { childList: true, subtree: true });
  // Stretches when the page's one thread was busy (a 20 ms timer came more than 100 ms late).
  seen.stalls = [];
  let last = now();
  const sample = () => {
    const t = now();
    if (t - last > 120) seen.stalls.push([Math.round(last), Math.round(t - last)]);
    last = t;
    if (!seen.guide) setTimeout(sample, 20);
  };
  setTimeout(sample, 20);
  look();
  const finish = async () => {
    const nav = performance.getEntriesByType('navigation')[0];
    const paints = Object.fromEntries(performance.getEntriesByType('paint').map((p) => [p.name, performance.timeOrigin + p.startTime]));
    const scripts = performance
      .getEntriesByType('resource')
      .map((r) => ({ name: r.name.replace(/^.*\//, ''), start: performance.timeOrigin + r.startTime, end: performance.timeOrigin + r.responseEnd }));
    const shell = await bridge.invoke('test-startup-marks');
    await bridge.invoke('test-report', {
      kind: 'startup',
      timeOrigin: performance.timeOrigin,
      responseEnd: nav ? performance.timeOrigin + nav.responseEnd : null,
      domContentLoaded: nav ? performance.timeOrigin + nav.domContentLoadedEventEnd : null,
      paints,
      resources: scripts,
      seen,
      shell,
    });
    await bridge.invoke('exit_app');
  };
  const wait = () => {
    if (seen.guide && seen.serviceAnswer) {
      finish();
    } else if (now() - seen.injected > 30000) {
      finish();
    } else {
      setTimeout(wait, 20);
    }
  };
  wait();
})();
