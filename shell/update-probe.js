// Test-only probe of the update test: reports every state the title bar's update capsule
// shows, as {kind: "capsule", state, label, title, text}, and presses "重启" once an update is
// ready; and the feedback popover's version line once it opens, as {kind: "feedback", text}.
// It closes the first-run guide as a person would (the popover waits for it).
// The installed release and the one the updater relaunches both run it.
(() => {
  let last = '';
  let pressed = false;
  let feedbackSeen = false;
  const look = () => {
    const guideClose = document.querySelector('.first-run-close');
    if (guideClose) guideClose.click();
    const feedback = document.querySelector('.feedback-popover-version');
    if (feedback && !feedbackSeen) {
      feedbackSeen = true;
      report({ kind: 'feedback', text: feedback.textContent });
    }
    const capsule = document.querySelector('.update-capsule');
    if (!capsule) return;
    const state = [...capsule.classList].filter((c) => c !== 'update-capsule').join(' ');
    const record = {
      kind: 'capsule',
      state,
      label: capsule.getAttribute('aria-label') || '',
      title: capsule.getAttribute('title') || '',
      text: [...capsule.querySelectorAll('span')].filter((s) => s.childElementCount === 0).map((s) => s.textContent).filter(Boolean),
    };
    if (record.text.length === 0) record.text = [capsule.textContent];
    const key = JSON.stringify(record);
    if (key !== last) {
      last = key;
      report(record);
    }
    if (state === 'ready-to-install' && !pressed) {
      pressed = true;
      capsule.querySelector('button').click();
    }
  };
  new MutationObserver(look).observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
  look();
})();
