// What every page test shares: the built daemon on a free loopback port in
// a throw-away HOME, and Debian's chromium driven by playwright-core.
//
// VELLICOR_DAEMON_BIN names the daemon (CTest sets it); VELLICOR_ARTIFACTS
// the folder for screenshots. Pages are opened at http://127.0.0.1:PORT/
// only: the daemon's guard compares a page's Origin with its Host.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test as nodeTest } from 'node:test';
import { chromium } from 'playwright-core';

// A page test. CTest runs each test of a file as an entry of its own, so that
// one slow page on a busy machine cannot take a whole file past its time
// limit: VELLICOR_PAGE_TEST names the test's place in its file, counted from
// 1 over the lines that start with `test(`. Unset, every test runs.
const onlyTest = process.env.VELLICOR_PAGE_TEST ? Number(process.env.VELLICOR_PAGE_TEST) : null;
let testsSeen = 0;
let onlyTestFound = false;
if (onlyTest !== null) {
  process.on('exit', () => {
    if (onlyTestFound) return;
    console.error(`page tests: this file has no test number ${onlyTest}`);
    process.exitCode = 1;
  });
}
export function test(...args) {
  testsSeen++;
  if (onlyTest !== null && testsSeen !== onlyTest) return undefined;
  onlyTestFound = true;
  return nodeTest(...args);
}

export const CHROMIUM = process.env.VELLICOR_CHROMIUM || '/usr/bin/chromium';
export const ARTIFACTS = process.env.VELLICOR_ARTIFACTS || join(tmpdir(), 'vellicor-page-artifacts');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A running daemon. `api` calls its loopback API the way a local program
// does; `stop` ends it and removes its folder.
export class Daemon {
  // `wrap` runs the daemon under another command (["taskset", "-c", "0,1"]).
  // `test: true` starts the test build instead (VELLICOR_TEST_DAEMON_BIN),
  // which `env` can point at loopback fakes of the outside services.
  static async start({ wrap = [], test = false, env = {} } = {}) {
    const name = test ? 'VELLICOR_TEST_DAEMON_BIN' : 'VELLICOR_DAEMON_BIN';
    const bin = process.env[name];
    if (!bin) throw new Error(`${name} is not set`);
    // Another test may take the port between our probe and the daemon's
    // bind: try again on a fresh one.
    let lastError;
    for (let attempt = 0; attempt < 5; attempt++) {
      const d = new Daemon(bin, await freePort(), wrap, env);
      try {
        await d.waitReady();
        return d;
      } catch (err) {
        lastError = err;
        await d.stop();
      }
    }
    throw lastError;
  }

  constructor(bin, port, wrap = [], extraEnv = {}) {
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
    this.root = mkdtempSync(join(tmpdir(), 'vellicor-pages-'));
    const home = join(this.root, 'home');
    mkdirSync(join(home, '.config'), { recursive: true });
    mkdirSync(join(this.root, 'data'));
    this.logPath = join(this.root, 'daemon.log');
    const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'),
      VELLICOR_DB: join(this.root, 'data', 'vellicor.db'), ...extraEnv };
    delete env.VELLICOR_PORT;
    const argv = [...wrap, bin, '--port', String(port)];
    this.proc = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.log = '';
    this.contexts = new Set();
    this.proc.stderr.on('data', (chunk) => { this.log += chunk; });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
  }

  async waitReady() {
    let done = false;
    this.exited.then(() => { done = true; });
    // Generous: a machine busy with other work starts the daemon slowly.
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline && !done) {
      try {
        const res = await fetch(this.base + '/api/health');
        if (res.ok) return;
      } catch {
        // Not listening yet.
      }
      await sleep(50);
    }
    throw new Error(`daemon on port ${this.port} did not come up:\n${this.log}`);
  }

  async api(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json = null;
    try { json = text ? JSON.parse(text) : null; } catch { json = null; }
    return { status: res.status, json, text };
  }

  async createJob(fields) {
    const res = await this.api('POST', '/api/jobs', {
      trigger_type: 'command', schedule_type: 'manual', ...fields,
    });
    if (res.status !== 201 && res.status !== 200) {
      throw new Error(`create ${fields.name}: ${res.status} ${res.text}`);
    }
    return res.json;
  }

  // Waits until the job has a run in one of the statuses.
  async waitRun(jobId, statuses, timeoutMs = 60000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      const runs = (await this.api('GET', `/api/jobs/${jobId}/runs`)).json || [];
      const hit = runs.find((r) => statuses.includes(r.status));
      if (hit) return hit;
      await sleep(50);
    }
    throw new Error(`job ${jobId}: no run in ${statuses}`);
  }

  async stop() {
    // Pages first: a page still polling a daemon that is gone fails its
    // fetches, and a route handler of a closing context rejects, after the
    // test that opened it has ended.
    await this.closePages();
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
      await this.exited;
      clearTimeout(timer);
    }
    rmSync(this.root, { recursive: true, force: true });
  }

  // Closes the browser contexts opened against this daemon.
  async closePages() {
    const contexts = [...this.contexts];
    this.contexts.clear();
    await Promise.all(contexts.map((c) => c.close().catch(() => {})));
  }
}

// A daemon for one test, stopped when the test ends.
export async function startDaemon(t, options) {
  const d = await Daemon.start(options);
  t.after(() => d.stop());
  return d;
}

// The browser. Playwright gives every launch a fresh profile folder of its
// own (its --user-data-dir); each test takes a new context, so storage is
// never shared between tests.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Stops the page's clock at `at` (a Date or milliseconds): timers then fire
// only when the test moves the clock on. The clock is installed an hour
// earlier, since it runs from its installation until the pause, and a busy
// machine may take seconds between the two.
export async function pauseClock(page, at) {
  const time = at instanceof Date ? at.getTime() : at;
  await page.clock.install({ time: time - 3600000 });
  await page.clock.pauseAt(time);
}

// A page of a fresh context that fails the test on a script error and
// keeps to the daemon's own address.
export async function openPage(browser, daemon, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...options });
  daemon.contexts?.add(context);
  context.on('close', () => daemon.contexts?.delete(context));
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err));
  await context.route(/.*/, (route) => {
    const url = route.request().url();
    if (url.startsWith(daemon.base + '/')) return route.fallback();
    return route.abort();
  });
  return page;
}

// The page's scripts threw nothing (openPage collects what they throw).
export function noScriptErrors(page) {
  assert.deepEqual(page.errors.map(String), []);
}

// The notice on top: [title, message]; OK closes it.
export async function takeNotice(page) {
  const dialog = page.locator('.dialog');
  await dialog.waitFor();
  const notice = [await dialog.locator('.title').textContent(), await dialog.locator('.message').textContent()];
  await dialog.getByRole('button', { name: 'OK' }).click();
  await dialog.waitFor({ state: 'detached' });
  return notice;
}

// Every POST the page sends from now on, by path.
export function recordPosts(page, d) {
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.url().slice(d.base.length)); });
  return posts;
}

// The dashboard opened at `hash` and its job list shown.
export async function loadDashboard(page, d, hash = '') {
  await page.goto(d.base + '/dashboard/' + hash);
  await page.locator('#job-list').waitFor();
}

export { sleep, readFileSync };
