// The browser tests' small harness: named checks that report "ok"/"not ok" lines, and the
// summary that sets the exit code.

let passed = 0;
let failed = 0;

export async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).split("\n").join("\n  ")}`);
  }
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}

export async function waitFor(predicate, what) {
  // As long as the pages' own waits: a busy machine slows the page, a real stall still fails.
  const deadline = Date.now() + 120_000;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

export function finish() {
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}
