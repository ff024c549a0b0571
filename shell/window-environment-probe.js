// Test-only probe for what the window starts and opens for the person: a media service of its
// own, which is asked to open the Photos folder for the person, and a mail draft the shell opens.
// Reports the service's process id and how the draft's opening went, then waits for the
// driver's line, which comes once it has looked at the processes.
(async () => {
  try {
    await until('the page', () => document.querySelector('.preview-stage'));
    const { pid } = await bridge.invoke('spawn', { program: 'kestrel', args: ['serve'] });
    const request = { requestId: 'environment-probe', action: 'openPhotos', payload: {} };
    await bridge.invoke('child-write', { pid, data: `${JSON.stringify(request)}\n` });
    const mail = await bridge.invoke('open-url', { url: 'mailto:someone@example.com?subject=Tessel' }).then(
      () => 'opened',
      (error) => String(error && error.message),
    );
    await report({ kind: 'opened', service: pid, mail });
  } catch (error) {
    await report({ kind: 'error', message: String(error && error.message) });
  }
  await bridge.invoke('test-wait-line');
  await bridge.invoke('exit_app');
})();
