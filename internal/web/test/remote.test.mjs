// The machine context switcher and the remote-control view in a real
// browser: the dashboard is served by the real daemon, the hosted back end
// (its relay of typed actions) and the session token are request fixtures.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, Daemon, launchBrowser, noScriptErrors, openPage, test } from './harness.mjs';

const BACKEND = 'https://api.vellicor.app';
const ORG = { orgId: 'org_1', orgSlug: 'acme' };
const NOW = new Date('2026-03-04T12:00:00Z');
const minutesAgo = (m) => new Date(NOW.getTime() - m * 60000).toISOString();

let browser;
let daemon;
before(async () => {
  browser = await launchBrowser();
  daemon = await Daemon.start();
});
// Each test's pages go with it: pages left open would go on polling through
// the later tests.
afterEach(async () => { await daemon?.closePages(); });
after(async () => {
  await daemon?.stop();
  await browser?.close();
});

// The relay of the hosted back end: actions are created, read and listed
// per machine. List actions succeed at once with the machine's jobs and
// runs; a job action ends as `outcome` says (a list of states read one
// after the other, the last repeated).
class Relay {
  constructor() {
    this.jobs = [];
    this.runs = [];
    this.history = [];
    this.historyStatus = 200;
    this.failCreate = null;
    this.outcome = [{ status: 'succeeded', result: {} }];
    this.posts = [];
    this.reads = [];
    this.actions = new Map();
    this.byKey = new Map();
    this.tokens = new Set();
  }

  async handle(route) {
    const req = route.request();
    const cors = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Headers': 'Authorization, Content-Type',
      'Access-Control-Allow-Methods': 'GET, POST, PATCH',
    };
    const reply = (status, body) => route.fulfill({ status, headers: cors, contentType: 'application/json',
      body: JSON.stringify(body) });
    if (req.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
    this.tokens.add(req.headers().authorization);
    const url = new URL(req.url());
    const m = /^\/api\/organizations\/([^/]+)\/machines\/([^/]+)\/actions(?:\/([^/]+))?$/.exec(url.pathname);
    if (!m) return reply(404, { detail: 'no such route' });
    const [, org, runner, id] = m;
    if (req.method() === 'POST') {
      const body = req.postDataJSON();
      this.posts.push({ org, runner, ...body });
      if (this.hold && this.hold.runner === runner) await this.hold.until;
      if (this.failCreate && this.failCreate(body)) return reply(500, { detail: 'relay is down' });
      if (this.byKey.has(body.idempotency_key)) return reply(200, { id: this.byKey.get(body.idempotency_key) });
      const actionId = 'act-' + (this.actions.size + 1);
      this.byKey.set(body.idempotency_key, actionId);
      this.actions.set(actionId, { ...body, reads: 0 });
      return reply(201, { id: actionId, status: 'queued' });
    }
    if (id) {
      this.reads.push(id);
      const action = this.actions.get(id) || { action_type: 'resumed', reads: 0 };
      return reply(200, this.stateOf(action));
    }
    if (this.historyStatus !== 200) return reply(this.historyStatus, { detail: 'forbidden' });
    return reply(200, this.history);
  }

  stateOf(action) {
    if (action.action_type === 'list_jobs') return { status: 'succeeded', result: this.jobs };
    if (action.action_type === 'list_runs') return { status: 'succeeded', result: this.runs };
    const states = action.action_type === 'resumed' ? this.resumed : this.outcome;
    const state = states[Math.min(action.reads, states.length - 1)];
    action.reads++;
    return state;
  }

  jobPosts() {
    return this.posts.filter((p) => !p.action_type.startsWith('list_'));
  }
}

const machines = (agent = 'v0.3.2') => [
  { id: 'run-b', name: 'box-b', last_seen_at: minutesAgo(11), agent_version: agent },
  { id: 'run-a', name: 'box-a', last_seen_at: minutesAgo(9), agent_version: agent },
];

// A dashboard page with its clock fixed at NOW (timers still run), the
// session token and the relay faked.
async function dashboard(relay, { storage = {}, clock = 'fixed' } = {}) {
  const page = await openPage(browser, daemon);
  if (clock === 'fixed') await page.clock.setFixedTime(NOW);
  else await page.clock.install({ time: NOW });
  await page.route(daemon.base + '/api/auth/token', (route) => route.fulfill({ status: 200,
    contentType: 'application/json', body: '{"jwt":"session-token"}' }));
  await page.route(BACKEND + '/**', (route) => relay.handle(route));
  await page.addInitScript((items) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  }, storage);
  page.dialogText = async () => {
    const d = page.locator('.dialog');
    await d.waitFor();
    return [await d.locator('.title').textContent(), await d.locator('.message').textContent()];
  };
  return page;
}

// What the account panel does after each organisation refresh.
async function handMachines(page, list = machines()) {
  await page.evaluate(([m, org]) => window.VellicorRemote.setMachines(m, org), [list, ORG]);
}

async function openRemote(page, runner = 'run-a') {
  await page.goto(daemon.base + '/dashboard/');
  await page.locator('#job-list').waitFor();
  await handMachines(page);
  await page.selectOption('#context-select', 'remote:' + runner);
  await page.locator('#remote-view .remote-jobs, #remote-view .banner').first().waitFor();
}

const remoteJob = (page, name) => page.locator('#remote-view .remote-job', { hasText: name });

function standardRelay() {
  const relay = new Relay();
  relay.jobs = [
    { id: 'j-web', name: 'web', kind: 'service', enabled: true, restart_policy: 'always', schedule_type: 'manual',
      stop_grace_seconds: 5 },
    { id: 'j-report', name: 'report', kind: 'batch', enabled: true, schedule_type: 'cron' },
    { id: 'j-x', name: '<img src=x onerror=window.pwned=1>', kind: 'batch', enabled: false },
  ];
  relay.runs = [
    { job_id: 'j-web', status: 'running' },
    { job_id: 'j-report', status: 'failed' },
    { job_id: 'j-report', status: 'success' },
  ];
  relay.history = [{ action_type: 'trigger_job', payload: { job_id: 'j-report-0123456789' }, status: 'succeeded',
    created_by_clerk_user_id: 'user_42', created_at: minutesAgo(3) }];
  return relay;
}

test('the switcher lists the machines, saves the choice and swaps the views', async () => {
  const relay = standardRelay();
  const page = await dashboard(relay);
  await page.goto(daemon.base + '/dashboard/');
  await page.locator('#job-list').waitFor();
  assert.equal(await page.locator('#context-bar').isHidden(), true);
  await handMachines(page);
  assert.equal(await page.locator('#context-bar').isVisible(), true);
  assert.deepEqual(await page.locator('#context-select option').allTextContents(),
    ['This computer', 'acme → box-a (online)', 'acme → box-b (offline)']);
  assert.equal(await page.locator('#context-detail').textContent(), 'loopback API · 127.0.0.1 only');

  await page.selectOption('#context-select', 'remote:run-a');
  await page.locator('#remote-view .remote-jobs').waitFor();
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('vl-control-context'))),
    { orgId: 'org_1', runnerId: 'run-a' });
  assert.equal(await page.locator('#local-view').isHidden(), true);
  assert.match(await page.locator('#context-detail').textContent(),
    /^online · last seen .+ · agent v0\.3\.2 · via hosted relay$/);
  assert.deepEqual(relay.posts.map((p) => [p.org, p.runner, p.action_type, p.idempotency_key, p.payload]), [
    ['org_1', 'run-a', 'list_jobs', 'run-a:list_jobs:' + Math.floor(NOW.getTime() / 5000), {}],
    ['org_1', 'run-a', 'list_runs', 'run-a:list_runs:' + Math.floor(NOW.getTime() / 5000), { limit: 50 }],
  ]);
  assert.deepEqual([...relay.tokens], ['Bearer session-token']);

  // The jobs as the machine reported them.
  assert.equal(await page.locator('#remote-view h1').textContent(), 'box-a');
  assert.match(await page.locator('#remote-view .refreshed').textContent(),
    /^Organization: acme · Last seen: .+ · Agent: v0\.3\.2 · Auto-refreshes every 15s$/);
  const cases = [
    // name, pill, facts, buttons
    ['web', 'Running', ['TypeService (supervised)', 'SupervisionEnabled', 'Restart policyalways', 'Stop grace5s',
      'Latest resultrunning'], ['Start service', 'Stop service', 'Restart service']],
    ['report', 'failed', ['TypeTask', 'ScheduleEnabled', 'Schedule typecron', 'Latest resultfailed'],
      ['Run now', 'Stop current run', 'Enable schedule', 'Disable schedule']],
    ['<img src=x onerror=window.pwned=1>', 'Schedule disabled', ['TypeTask', 'ScheduleDisabled', 'Schedule typemanual',
      'Latest result—'], ['Run now', 'Stop current run', 'Enable schedule', 'Disable schedule']],
  ];
  for (const [name, label, facts, buttons] of cases) {
    const c = remoteJob(page, name);
    assert.equal(await c.locator('.job-name').textContent(), name);
    assert.equal(await c.locator('.pill').first().textContent(), label, name);
    assert.deepEqual(await c.locator('.cell').allTextContents(), facts, name);
    assert.deepEqual(await c.locator('button').allTextContents(), buttons, name);
  }
  assert.equal(await page.locator('#remote-view img').count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(await page.locator('.remote-history tbody td').allTextContents().then((t) => t.slice(0, 4)),
    ['trigger_job', 'j-report-012', 'succeeded', 'user_42']);
  assert.equal(await page.locator('#remote-view .banner').count(), 0);
  assert.doesNotMatch(await page.locator('#remote-view').textContent(), /null|undefined/);
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, 'remote-view-light.png'), fullPage: true });
  await page.evaluate(() => window.VellicorTheme.set('dark'));
  await page.screenshot({ path: join(ARTIFACTS, 'remote-view-dark.png'), fullPage: true });

  // A reload comes back to the saved machine once the machines are known.
  await page.reload();
  await page.locator('#job-list').waitFor();
  await handMachines(page);
  await page.locator('#remote-view .remote-jobs').waitFor();
  assert.equal(await page.inputValue('#context-select'), 'remote:run-a');
  assert.equal(await page.locator('#local-view').isHidden(), true);

  // Back to this computer.
  await page.selectOption('#context-select', 'local');
  await page.locator('#local-view').waitFor();
  assert.equal(await page.locator('#remote-view').isHidden(), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('vl-control-context')), 'local');
  noScriptErrors(page);
});

test('"Stop service" confirms, then posts one keyed action and reports its end', async () => {
  const relay = standardRelay();
  relay.outcome = [{ status: 'queued' }, { status: 'running' }, { status: 'succeeded', result: {} }];
  const page = await dashboard(relay);
  await openRemote(page);
  await remoteJob(page, 'web').getByRole('button', { name: 'Stop service' }).dblclick();
  assert.deepEqual(await page.dialogText(), ['Stop service — box-a',
    'Stop the service (disables supervision, then terminates) "web" on box-a?']);
  assert.equal(await page.locator('.dialog .btn-primary').textContent(), 'Stop service');
  await page.locator('.dialog').getByRole('button', { name: 'Stop service' }).click();
  assert.deepEqual(await page.dialogText(), ['Stop service — box-a', '✓ web on box-a — done.']);
  assert.deepEqual(relay.jobPosts().map((p) => [p.action_type, p.payload, p.idempotency_key]), [
    ['stop_job', { job_id: 'j-web' }, 'run-a:j-web:stop_job:' + Math.floor(NOW.getTime() / 10000)],
  ]);
  assert.equal(relay.reads.filter((id) => id === 'act-3').length, 3);
  assert.deepEqual(await page.evaluate(() => localStorage.getItem('vl-pending-remote-actions')), '[]');
  await page.locator('.dialog').getByRole('button', { name: 'OK' }).click();

  // Declining sends nothing.
  await remoteJob(page, 'web').getByRole('button', { name: 'Restart service' }).click();
  await page.locator('.dialog').getByRole('button', { name: 'Cancel' }).click();
  assert.equal(relay.jobPosts().length, 1);
  noScriptErrors(page);
});

test('a double click on "Run now" sends one action while it is in flight', async () => {
  const relay = standardRelay();
  relay.outcome = [{ status: 'running' }];
  const page = await dashboard(relay);
  await openRemote(page);
  const run = () => remoteJob(page, 'report').getByRole('button', { name: 'Run now' });
  await run().dblclick();
  await remoteJob(page, 'report').locator('.remote-pending').waitFor();
  assert.match(await remoteJob(page, 'report').locator('.remote-pending').textContent(),
    /^Pending: Run now requested .+ — not yet complete\.$/);
  assert.equal(await run().isDisabled(), true);
  await run().click({ force: true });
  assert.deepEqual(relay.jobPosts().map((p) => p.action_type), ['trigger_job']);
  const pending = JSON.parse(await page.evaluate(() => localStorage.getItem('vl-pending-remote-actions')));
  assert.deepEqual(pending, [{ orgId: 'org_1', runnerId: 'run-a', machineName: 'box-a', jobId: 'j-report',
    jobLabel: 'report', verb: 'Run now', actionId: 'act-3', startedAt: NOW.getTime() }]);
  noScriptErrors(page);
});

test('final states read as the user needs them', async () => {
  const relay = standardRelay();
  const page = await dashboard(relay);
  await openRemote(page);
  const cases = [
    [{ status: 'offline' }, 'warn', 'box-a is offline. "report" was recorded for audit but not run.'],
    [{ status: 'failed', error: { code: 'unsupported_action' } }, 'error',
      "box-a's Vellicor agent is too old for that action. Update it to v0.3.0 or newer, then retry."],
    [{ status: 'timed_out' }, 'error', 'box-a accepted "report" but did not report a result in time. ' +
      'It may still be running — check the machine.'],
    [{ status: 'expired' }, 'error', 'The request for report on box-a expired before box-a claimed it.'],
    [{ status: 'failed', error: { code: 'not_running' } }, 'error', '"report" was not running on box-a.'],
    [{ status: 'failed', error: { code: 'ownership_unverified' } }, 'error', 'Ownership of "report" on box-a could ' +
      'not be verified. Nothing was started or stopped. See the orphaned-run recovery note.'],
    [{ status: 'failed', error: { code: 'boom', message: 'disk <full>' } }, 'error', 'report on box-a failed: disk <full>'],
    [{ status: 'failed' }, 'error', 'report on box-a failed.'],
  ];
  for (const [state, level, message] of cases) {
    relay.outcome = [state];
    relay.byKey.clear();
    await remoteJob(page, 'report').getByRole('button', { name: 'Run now' }).click();
    assert.deepEqual(await page.dialogText(), ['Run now — box-a', message]);
    assert.equal(await page.locator('.dialog .sign').getAttribute('class'),
      'sign ' + (level === 'warn' ? 'warn' : 'error'), message);
    await page.locator('.dialog').getByRole('button', { name: 'OK' }).click();
  }

  // A refused create and a lost follow-up.
  relay.failCreate = (body) => body.action_type === 'enable_job';
  await remoteJob(page, 'report').getByRole('button', { name: 'Enable schedule' }).click();
  assert.deepEqual(await page.dialogText(), ['Request failed',
    'Could not queue "enable_job" for "report" on box-a: relay is down']);
  await page.locator('.dialog').getByRole('button', { name: 'OK' }).click();
  // The guard is gone: the view's reload enables the button again.
  await remoteJob(page, 'report').locator('button[data-verb="enable_job"]:not([disabled])').waitFor();
  noScriptErrors(page);
});

test('an agent before 0.3.0 gets the banner and an extra question for lifecycle verbs', async () => {
  const relay = standardRelay();
  for (const [agent, old] of [['v0.2.9', true], [null, true], ['0.3', true], ['0.3.0', false], ['1.0.0', false]]) {
    const page = await dashboard(relay);
    await page.goto(daemon.base + '/dashboard/');
    await page.locator('#job-list').waitFor();
    await handMachines(page, machines(agent));
    await page.selectOption('#context-select', 'remote:run-a');
    await page.locator('#remote-view .remote-jobs').waitFor();
    const banner = page.locator('#remote-view .banner.remote-info');
    assert.equal(await banner.count(), old ? 1 : 0, String(agent));
    if (agent === 'v0.2.9') {
      assert.equal(await banner.textContent(), "This machine's agent (v0.2.9) may not support Start / Stop / " +
        'Restart service; update it to v0.3.0 or newer. Task controls (Run / Stop run / Enable / Disable) ' +
        'work on any agent.');
    }
    const before = relay.jobPosts().length;
    await remoteJob(page, 'web').getByRole('button', { name: 'Start service', exact: true }).click();
    if (old) {
      const version = agent ? ` (${agent})` : '';
      assert.deepEqual(await page.dialogText(), ['Agent may be too old', `box-a's agent${version} may not support ` +
        '"start_job". If it doesn\'t, the machine will report "agent upgrade required" and nothing will change. ' +
        'Send it anyway?']);
      await page.locator('.dialog').getByRole('button', { name: 'Send anyway' }).click();
    }
    await page.locator('.dialog .title', { hasText: 'Start service — box-a' }).waitFor();
    assert.equal(relay.jobPosts().length, before + 1, String(agent));
    noScriptErrors(page);
    await page.context().close();
  }
});

test('the history needs permission; an orphaned run blocks the buttons', async () => {
  const relay = standardRelay();
  relay.historyStatus = 403;
  relay.runs = [{ job_id: 'j-report', status: 'orphaned' }];
  const page = await dashboard(relay);
  await openRemote(page);
  assert.equal(await page.locator('#remote-view .note', { hasText: 'permission' }).textContent(),
    "You do not have permission to view this machine's action history.");
  assert.equal(await page.locator('.remote-history').count(), 0);
  const report = remoteJob(page, 'report');
  assert.equal(await report.locator('.pill').first().textContent(), 'Ownership unknown');
  assert.equal(await report.locator('button').count(), 0);
  assert.match(await report.locator('.note').textContent(), /orphaned run is cleared on the machine itself/);
  noScriptErrors(page);
});

test('a pending action is followed again after a reload for 10 minutes, then dropped', async () => {
  const relay = standardRelay();
  relay.resumed = [{ status: 'running' }];
  const entry = (actionId, minutes) => ({ orgId: 'org_1', runnerId: 'run-a', machineName: 'box-a', jobId: 'j-report',
    jobLabel: 'report', verb: 'Run now', actionId, startedAt: NOW.getTime() - minutes * 60000 });
  const storage = {
    'vl-control-context': JSON.stringify({ orgId: 'org_1', runnerId: 'run-a' }),
    'vl-pending-remote-actions': JSON.stringify([entry('recent', 2), entry('old', 11)]),
  };
  const page = await dashboard(relay, { storage });
  await page.goto(daemon.base + '/dashboard/');
  await page.locator('#job-list').waitFor();
  await handMachines(page);
  await remoteJob(page, 'report').locator('.remote-pending').waitFor();
  assert.equal((await remoteJob(page, 'report').locator('.remote-pending').allTextContents()).length, 1);
  const kept = JSON.parse(await page.evaluate(() => localStorage.getItem('vl-pending-remote-actions')));
  assert.deepEqual(kept.map((p) => p.actionId), ['recent']);
  assert.ok(relay.reads.includes('recent'));
  assert.ok(!relay.reads.includes('old'));

  // Once it ends, the entry goes and the view no longer shows it.
  relay.resumed = [{ status: 'succeeded' }];
  await remoteJob(page, 'report').locator('.remote-pending').waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('vl-pending-remote-actions')), '[]');
  noScriptErrors(page);
});

test('a failed refresh keeps the last data under the stale banner; a first failure offers Retry', async () => {
  const relay = standardRelay();
  const page = await dashboard(relay, { clock: 'install' });
  await openRemote(page);
  assert.equal(await page.locator('#remote-view .banner').count(), 0);

  relay.failCreate = (body) => body.action_type === 'list_jobs';
  await page.clock.runFor(15000);
  const stale = page.locator('#remote-view .banner.remote-stale');
  await stale.waitFor();
  assert.match(await stale.textContent(), /^Showing data last fetched .+\. Latest refresh failed: relay is down$/);
  assert.equal(await remoteJob(page, 'web').count(), 1);

  // Another machine has no earlier data: the error banner and Retry.
  await page.selectOption('#context-select', 'remote:run-b');
  const error = page.locator('#remote-view .banner.remote-error');
  await error.waitFor();
  assert.equal(await error.locator('span').textContent(), 'Could not reach box-b through the relay: relay is down');
  relay.failCreate = null;
  await error.getByRole('button', { name: 'Retry' }).click();
  await remoteJob(page, 'web').waitFor();

  // The machine leaves the organisation.
  await handMachines(page, machines().filter((m) => m.id !== 'run-b'));
  assert.equal(await page.locator('#context-detail').textContent(), 'machine not found in this organization');
  await page.clock.runFor(15000);
  const gone = page.locator('#remote-view .banner', { hasText: 'Machine no longer registered' });
  await gone.waitFor();
  assert.equal(await gone.locator('span').textContent(), 'Machine no longer registered for acme');
  await gone.getByRole('button', { name: 'Back to This computer' }).click();
  await page.locator('#local-view #job-list').waitFor();
  assert.equal(await page.locator('#local-view').isVisible(), true);
  noScriptErrors(page);
});

test('a load that ends after the user switched machines shows the new machine', async () => {
  const relay = standardRelay();
  let release;
  relay.hold = { runner: 'run-a', until: new Promise((r) => { release = r; }) };
  const page = await dashboard(relay);
  await page.goto(daemon.base + '/dashboard/');
  await page.locator('#job-list').waitFor();
  await handMachines(page);
  await page.selectOption('#context-select', 'remote:run-a');
  await page.locator('#remote-view .loading').waitFor();
  await page.selectOption('#context-select', 'remote:run-b');
  await page.evaluate(() => {
    window.shown = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) if (n.querySelector && n.querySelector('h1')) window.shown.push(n.textContent);
      }
    }).observe(document.getElementById('remote-view'), { childList: true });
  });
  relay.hold = null;
  release();
  await page.locator('#remote-view .remote-jobs').waitFor();
  assert.equal(await page.locator('#remote-view h1').textContent(), 'box-b');
  // box-a's answers never showed under box-b's name.
  assert.deepEqual([...new Set(await page.evaluate(() => window.shown))].map((t) => t.split(/online|offline/)[0]),
    ['box-b']);
  assert.deepEqual(relay.posts.filter((p) => p.action_type === 'list_jobs').map((p) => p.runner), ['run-a', 'run-b']);
  noScriptErrors(page);
});
