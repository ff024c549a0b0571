// What the benches that drive the real window share: their command line, running a program to
// its end, a private X server, the environment of a shell that keeps the user's own things out
// of reach, the reports of a probe in the test build of the shell, and the folder one launch
// runs in.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

/** A bench's command line: the build folder first ("build" when none), then "--name value" options. */
export function commandLine(args = process.argv.slice(2)) {
  const option = (name, fallback) => {
    const i = args.indexOf(`--${name}`);
    return i >= 0 ? args[i + 1] : fallback;
  };
  return { args, option, build: path.resolve(args[0] && !args[0].startsWith("--") ? args[0] : "build") };
}

/** Runs a program to its end: its exit code (null when killed), signal and output. */
export function run(program, args, { env, input, timeoutMs = 60_000, cwd } = {}) {
  return new Promise((resolve) => {
    const child = spawn(program, args, { env: env || process.env, cwd, stdio: ["pipe", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.on("error", (error) => {
      clearTimeout(timer);
      resolve({ code: -1, signal: null, stdout, stderr: String(error) });
    });
    child.on("close", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
    if (input !== undefined) child.stdin.end(input);
    else child.stdin.end();
  });
}

/** A private X server on a free display, of `screen` (width x height x depth). */
export async function startXvfb(screen = "1600x1000x24") {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    xvfb.on("exit", () => reject(new Error("Xvfb ended")));
  });
  return { xvfb, display };
}

/**
 * A fresh folder for one launch (named from `prefix`): the shell `shell` copied in as an
 * installed app beside a link to `kestrel`, and a home with its Videos folder.
 */
export function launchFolder(prefix, shell, kestrel) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const home = path.join(root, "home");
  fs.mkdirSync(path.join(home, "Videos"), { recursive: true });
  fs.mkdirSync(path.join(root, "app"));
  const pantile = path.join(root, "app/pantile");
  fs.copyFileSync(shell, pantile);
  fs.chmodSync(pantile, 0o755);
  fs.symlinkSync(kestrel, path.join(root, "app/kestrel"));
  return { root, home, pantile };
}

/**
 * The end of a launch in `root`: with `keep`, its results and the shell's log kept there as
 * run `index`'s; then the folder goes.
 */
export function endLaunch(root, keep, index, results) {
  if (keep) {
    fs.mkdirSync(keep, { recursive: true });
    fs.writeFileSync(path.join(keep, `run-${index}.json`), JSON.stringify(results));
    fs.copyFileSync(path.join(root, "shell.log"), path.join(keep, `shell-${index}.log`));
  }
  fs.rmSync(root, { recursive: true, force: true });
}

/** The environment of a shell in `home` on `display`: nothing of the user's own reaches it. */
export function shellEnv(home, display) {
  const env = { ...process.env, HOME: home, TMPDIR: home, NO_AT_BRIDGE: "1", DISPLAY: display, https_proxy: "http://127.0.0.1:9" };
  for (const v of ["XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"]) delete env[v];
  return env;
}

/**
 * The report lines a probe writes through the test build of the shell (`shell`, its standard
 * output piped), as objects, until the shell has ended. Listens from the call on, so nothing
 * written before the first is asked for is lost.
 */
export function probeReports(shell) {
  let buffered = "";
  const lines = [];
  let wake;
  let done = false;
  shell.stdout.on("data", (d) => {
    buffered += d;
    let n;
    while ((n = buffered.indexOf("\n")) >= 0) {
      lines.push(buffered.slice(0, n));
      buffered = buffered.slice(n + 1);
    }
    wake?.();
  });
  shell.on("close", () => {
    done = true;
    wake?.();
  });
  return (async function* () {
    for (;;) {
      if (!lines.length) {
        if (done) return;
        await new Promise((resolve) => (wake = resolve));
        continue;
      }
      const line = lines.shift();
      if (line.startsWith("{")) yield JSON.parse(line);
    }
  })();
}
