// Test-only probe for the shell's answers: runs of commands answered at once (each an array
// of objects), and between them answers that come after the page has sent nothing for over
// 10 s (WebKit lets its script context for messages go then): a file chosen in the open
// dialog and a line from the driver. The driver's first line names the movie to choose;
// every answer is checked here and the rounds are reported.
(async () => {
  try {
    await until('the page', () => document.querySelector('.preview-stage'));
    const given = JSON.parse(await bridge.invoke('test-wait-line'));
    const rounds = [];
    for (let round = 0; round < 2; round += 1) {
      let marks = 0;
      for (let i = 0; i < 300; i += 1) {
        const answer = await bridge.invoke('test-startup-marks');
        if (Array.isArray(answer) && answer.length > 0 && answer.every((m) => typeof m.name === 'string' && typeof m.ms === 'number')) marks += 1;
      }
      // The dialog and a line stay unanswered while the page is quiet; the driver answers them
      // after the pause.
      const chosen = bridge.invoke('dialog-open', { multiple: true, title: '选择视频或 Live Photo' });
      const line = bridge.invoke('test-wait-line');
      await report({ kind: 'quiet', round });
      rounds.push({ marks, chosen: await chosen, line: await line });
    }
    await report({ kind: 'answers', rounds, movie: given.movie });
  } catch (error) {
    await report({ kind: 'error', message: String(error && error.message) });
  }
  await bridge.invoke('test-wait-line');
  await bridge.invoke('exit_app');
})();
