// The dashboard's local jobs view in a real browser against the real
// daemon: theme, refresh cycle, job cards and their actions, failures, and
// daemon texts kept as text.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, launchBrowser, loadDashboard, noScriptErrors, openPage, pauseClock, recordPosts, startDaemon, test } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function dashboard(d, options) {
  const page = await openPage(browser, d, options);
  return page;
}

const card = (page, job) => page.locator(`#job-${job.id}`);

test('the theme choice persists across a reload and "system" follows the browser', async (t) => {
  const d = await startDaemon(t);
  const page = await dashboard(d, { colorScheme: 'dark' });
  await loadDashboard(page, d);
  assert.equal(await page.inputValue('#theme-select'), 'system');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');

  await page.emulateMedia({ colorScheme: 'light' });
  await page.locator('html[data-theme="light"]').waitFor({ state: 'attached' });

  await page.selectOption('#theme-select', 'dark');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await page.getAttribute('html', 'data-theme-choice'), 'dark');
  await page.reload();
  await page.locator('#job-list').waitFor();
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await page.inputValue('#theme-select'), 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('vellicor.dashboard.theme')), 'dark');
  noScriptErrors(page);
});

test('"Run now" posts the trigger and the run shows in the open card', async (t) => {
  const d = await startDaemon(t);
  const job = await d.createJob({ name: 'hello', command: 'echo hello' });
  const page = await dashboard(d);
  await loadDashboard(page, d);
  await card(page, job).locator('summary').click();
  assert.equal(await card(page, job).locator('.empty-runs').textContent(), 'No runs yet');

  const posted = page.waitForRequest((r) => r.method() === 'POST' &&
    r.url() === `${d.base}/api/jobs/${job.id}/trigger`);
  await card(page, job).getByRole('button', { name: 'Run now' }).click();
  assert.equal((await posted).postData(), null);
  await card(page, job).locator('tr.run-row').first().waitFor();
  assert.equal(await card(page, job).evaluate((c) => c.open), true);
  const runs = (await d.api('GET', `/api/jobs/${job.id}/runs`)).json;
  assert.equal(runs.length, 1);
  assert.equal(runs[0].triggered_by, 'api');
  noScriptErrors(page);
});

test('an open card stays open across the refresh; an open New Job form holds it back', async (t) => {
  const d = await startDaemon(t);
  const job = await d.createJob({ name: 'every-ninety', command: 'true', schedule_type: 'interval',
    schedule_config: { seconds: 90 } });
  const page = await dashboard(d);
  // The page's clock stands still but for the test's steps, so the countdown
  // reads the same however slowly the machine runs.
  await pauseClock(page, new Date('2026-03-04T05:06:08Z'));
  await loadDashboard(page, d);
  assert.equal(await card(page, job).locator('summary .field').first().textContent(), 'ScheduleEvery 1.5m');
  await card(page, job).locator('summary').click();

  let listReads = 0;
  page.on('request', (r) => { if (r.url() === d.base + '/api/jobs') listReads++; });
  const mark = () => page.evaluate(() => { document.getElementById('job-list').dataset.old = '1'; });

  await mark();
  await page.clock.runFor(14000);
  assert.equal(await page.locator('.countdown').textContent(), 'Refreshing in 1s');
  await page.clock.runFor(1000);
  await page.locator('#job-list:not([data-old])').waitFor();
  assert.equal(listReads, 1);
  assert.equal(await card(page, job).evaluate((c) => c.open), true);
  // The countdown starts again from the top once the list is drawn.
  await page.locator('.countdown', { hasText: 'Refreshing in 15s' }).waitFor();

  await page.locator('.new-job > summary').click();
  await page.locator('input[name="name"]').fill('half typed');
  await page.clock.runFor(16000);
  assert.equal(listReads, 1);
  assert.equal(await page.inputValue('input[name="name"]'), 'half typed');

  await page.locator('.new-job > summary').click();
  await mark();
  await page.clock.runFor(15000);
  await page.locator('#job-list:not([data-old])').waitFor();
  assert.equal(listReads, 2);
  noScriptErrors(page);
});

test('a failed load shows the banner, and Retry loads again', async (t) => {
  const d = await startDaemon(t);
  await d.createJob({ name: 'survivor', command: 'true' });
  const page = await dashboard(d);
  let fail = true;
  await page.route(d.base + '/api/jobs', (route) => (fail
    ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"detail":"boom"}' })
    : route.fallback()));
  await page.goto(d.base + '/dashboard/');
  const banner = page.locator('.banner');
  await banner.waitFor();
  assert.equal(await banner.locator('span').textContent(), 'Failed to load data: GET /api/jobs answered 500');

  fail = false;
  await banner.getByRole('button', { name: 'Retry' }).click();
  await page.locator('.job-card').first().waitFor();
  assert.equal(await page.locator('.banner').count(), 0);
  noScriptErrors(page);
});

test('missing optional routes leave the page working without a banner', async (t) => {
  const d = await startDaemon(t);
  const ok = await d.createJob({ name: 'good', command: 'true' });
  const bad = await d.createJob({ name: 'bad', command: 'exit 4' });
  const off = await d.createJob({ name: 'off', command: 'true' });
  await d.api('POST', `/api/jobs/${ok.id}/trigger`);
  await d.api('POST', `/api/jobs/${bad.id}/trigger`);
  await d.api('POST', `/api/jobs/${off.id}/disable`);
  await d.waitRun(ok.id, ['success']);
  await d.waitRun(bad.id, ['failed']);

  const page = await dashboard(d);
  for (const path of ['/api/runner', '/api/about', '/v1/jobs/status']) {
    await page.route(d.base + path, (route) => route.fulfill({ status: 404, contentType: 'application/json',
      body: '{"detail":"not found"}' }));
  }
  await loadDashboard(page, d);
  assert.equal(await page.locator('.banner').count(), 0);
  assert.equal(await page.locator('#account-panel').isHidden(), true);
  // The system panel stays, and says what failed once opened.
  await page.locator('#system-panel > summary').click();
  await page.locator('#system-panel .banner', { hasText: 'Could not load /api/about (HTTP 404).' }).waitFor();
  assert.equal(await page.locator('#system-panel .banner button').textContent(), 'Retry');
  assert.equal(await page.locator('select[name="secrets_org_slug"]').count(), 0);
  // Levels come from the runs.
  const expect = [[ok, 'good', 'OK'], [bad, 'bad', 'Failed'], [off, 'disabled', 'Disabled']];
  for (const [job, level, label] of expect) {
    assert.match(await card(page, job).getAttribute('class'), new RegExp(`\\b${level}\\b`));
    assert.equal(await card(page, job).locator('summary .pill').first().textContent(), label);
  }
  await card(page, off).locator('summary').click();
  await card(page, off).getByRole('button', { name: 'Enable schedule' }).waitFor();
  assert.equal(await card(page, off).getByRole('button', { name: 'Disable schedule' }).count(), 0);
  assert.match(await page.locator('#version-line').textContent(), /^v\d+\.\d+\.\d+/);
  noScriptErrors(page);
});

test('a status record sets the level, reasons and health of a card', async (t) => {
  const d = await startDaemon(t);
  const job = await d.createJob({ name: 'svc', kind: 'service', command: 'sleep 30', singleton: true,
    restart_policy: 'never' });
  const page = await dashboard(d);
  const doc = { jobs: [{ job: { id: job.id, name: 'svc' },
    health: { state: 'degraded', detail: 'slow <answers>' },
    presentation: { color: 'yellow', label: 'Running, degraded',
      reasons: ['health checks report degraded', 'health: slow <answers>'] } }] };
  await page.route(d.base + '/v1/jobs/status', (route) => route.fulfill({ status: 200,
    contentType: 'application/json', body: JSON.stringify(doc) }));
  await loadDashboard(page, d);
  const c = card(page, job);
  assert.match(await c.getAttribute('class'), /\bwarn\b/);
  assert.equal(await c.locator('summary .pill').first().textContent(), 'Running, degraded');
  await c.locator('summary').click();
  await c.locator('.reasons').waitFor();
  assert.deepEqual(await c.locator('.reasons li').allTextContents(), doc.jobs[0].presentation.reasons);
  assert.equal(await c.locator('.cell .pill.warn').textContent(), 'degraded');
  assert.equal(await c.locator('.cell small').textContent(), 'slow <answers>');
  assert.equal(await c.getByRole('button', { name: 'Start service' }).count(), 1);
  noScriptErrors(page);
});

test('a refused action shows "Action failed (409)" with the reason, and the card catches up', async (t) => {
  const d = await startDaemon(t);
  const job = await d.createJob({ name: 'sleeper', command: 'sleep 30' });
  await d.api('POST', `/api/jobs/${job.id}/trigger`);
  await d.waitRun(job.id, ['running']);
  const page = await dashboard(d);
  await loadDashboard(page, d);
  await card(page, job).locator('summary').click();
  const stop = card(page, job).getByRole('button', { name: 'Stop current run' });
  await stop.waitFor();
  // The run ends behind the page's back; the page's kill then finds none.
  assert.equal((await d.api('POST', `/api/jobs/${job.id}/kill`)).status, 200);
  await stop.click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  assert.equal(await dialog.locator('.title').textContent(), 'Action failed (409)');
  assert.equal(await dialog.locator('.message').textContent(), 'job is not currently running');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'OK');
  await page.keyboard.press('Escape');
  assert.equal(await page.getByRole('dialog').count(), 0);
  // Reloaded after the refusal: the run is no longer shown as running.
  await stop.waitFor({ state: 'detached' });
  noScriptErrors(page);
});

test('daemon texts with markup stay literal', async (t) => {
  const d = await startDaemon(t);
  const name = '<img src=x onerror=window.pwned=1>';
  const job = await d.createJob({ name, description: '<b>bold</b><script>window.pwned=2</script>',
    command: 'echo "<svg onload=window.pwned=3>"' });
  await d.api('POST', `/api/jobs/${job.id}/trigger`);
  await d.waitRun(job.id, ['success']);
  const page = await dashboard(d);
  await loadDashboard(page, d);
  const c = card(page, job);
  await c.locator('summary').click();
  assert.equal(await c.locator('.job-name').textContent(), name);
  assert.equal(await c.locator('.job-desc').textContent(), '<b>bold</b><script>window.pwned=2</script>');
  assert.equal(await c.locator('.code').textContent(), 'echo "<svg onload=window.pwned=3>"');

  // The daemon's refusal, naming the job, goes through a dialog as text too.
  await page.locator('.new-job > summary').click();
  await page.fill('input[name="name"]', name);
  await page.fill('input[name="target"]', 'true');
  await page.getByRole('button', { name: 'Create Job' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  assert.equal(await dialog.locator('.title').textContent(), 'Could not create job');
  assert.equal(await dialog.locator('.message').textContent(), `a job named '${name}' already exists`);

  assert.equal(await page.locator('#local-view img, #local-view b, #local-view svg, .dialog img').count(), 0);
  assert.equal(await page.evaluate(() => typeof window.pwned), 'undefined');
  noScriptErrors(page);
});

test('screenshots of the dashboard in the dark and light themes', async (t) => {
  const d = await startDaemon(t);
  const backup = await d.createJob({ name: 'nightly-backup', description: 'Copies the photo library to the NAS',
    command: 'echo backing up', schedule_type: 'cron',
    schedule_config: { minute: '0', hour: '2', day: '*', month: '*', day_of_week: '*' } });
  const check = await d.createJob({ name: 'disk-check', command: 'exit 3', schedule_type: 'interval',
    schedule_config: { seconds: 5400 } });
  const web = await d.createJob({ name: 'web-server', kind: 'service', command: 'sleep 60', singleton: true,
    restart_policy: 'on-failure' });
  await d.createJob({ name: 'deploy-hook', trigger_type: 'http', http_url: 'http://127.0.0.1:9/hook',
    http_method: 'POST' });
  await d.api('POST', `/api/jobs/${backup.id}/trigger`);
  await d.api('POST', `/api/jobs/${check.id}/trigger`);
  await d.api('POST', `/api/jobs/${web.id}/start`);
  await d.waitRun(backup.id, ['success']);
  await d.waitRun(check.id, ['failed']);
  await d.waitRun(web.id, ['running']);

  mkdirSync(ARTIFACTS, { recursive: true });
  for (const theme of ['dark', 'light']) {
    const page = await dashboard(d, { viewport: { width: 1280, height: 1200 } });
    await page.addInitScript((value) => localStorage.setItem('vellicor.dashboard.theme', value), theme);
    await loadDashboard(page, d);
    assert.equal(await page.getAttribute('html', 'data-theme'), theme);
    await card(page, backup).locator('summary').click();
    await card(page, web).locator('summary').click();
    await card(page, backup).locator('.job-body').waitFor();
    await card(page, web).locator('.job-body').waitFor();
    const path = join(ARTIFACTS, `dashboard-${theme}.png`);
    await page.screenshot({ path });
    assert.ok(statSync(path).size > 10000, path);
    noScriptErrors(page);
    await page.context().close();
  }
});

test('service buttons: start, restart as stop then start, and a refusal by its reason', async (t) => {
  const d = await startDaemon(t);
  const job = await d.createJob({ name: 'api-svc', kind: 'service', command: 'sleep 60', singleton: true,
    restart_policy: 'never', stop_grace_seconds: 1 });
  const page = await dashboard(d);
  await loadDashboard(page, d);
  const c = card(page, job);
  await c.locator('summary').click();
  const posts = recordPosts(page, d);

  await c.getByRole('button', { name: 'Start service' }).click();
  await c.getByRole('button', { name: 'Restart service' }).waitFor();
  const base = `/api/jobs/${job.id}`;
  const restarted = page.waitForResponse((r) => r.url() === d.base + base + '/start' && posts.length === 3);
  await c.getByRole('button', { name: 'Restart service' }).click();
  assert.equal((await restarted).status(), 200);
  await d.waitRun(job.id, ['stopped']);
  assert.deepEqual(posts, [`${base}/start`, `${base}/stop`, `${base}/start`]);

  await page.route(d.base + base + '/stop', (route) => route.fulfill({ status: 409,
    contentType: 'application/json', body: '{"detail":"job disabled; <ownership> unverified"}' }));
  await c.getByRole('button', { name: 'Stop service' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  assert.equal(await dialog.locator('.title').textContent(), 'Stop service failed');
  assert.equal(await dialog.locator('.message').textContent(), 'job disabled; <ownership> unverified');
  await dialog.getByRole('button', { name: 'OK' }).click();
  await d.api('POST', `${base}/stop`);
  noScriptErrors(page);
});

test('an orphaned run blocks the actions; schedules read in words', async (t) => {
  const d = await startDaemon(t);
  const blocked = await d.createJob({ name: 'blocked', command: 'true' });
  const hourly = await d.createJob({ name: 'ninety-minutes', command: 'true', schedule_type: 'interval',
    schedule_config: { seconds: 5400 } });
  const fast = await d.createJob({ name: 'fast', command: 'true', schedule_type: 'interval',
    schedule_config: { seconds: 45 } });
  const cron = await d.createJob({ name: 'cron', command: 'true', schedule_type: 'cron',
    schedule_config: { minute: '*/15', hour: '9-17', day: '*', month: '*', day_of_week: 'MON-FRI' } });
  const page = await dashboard(d);
  // The daemon makes orphaned runs only across a crash: one is added to its answer.
  await page.route(d.base + '/api/runs?limit=500', async (route) => {
    const res = await route.fetch();
    const runs = await res.json();
    runs.unshift({ id: 'r1', job_id: blocked.id, status: 'orphaned', started_at: '2026-01-02T03:04:05Z',
      finished_at: null, triggered_by: 'scheduler', exit_code: null });
    await route.fulfill({ response: res, json: runs });
  });
  await page.route(d.base + '/v1/jobs/status', (route) => route.fulfill({ status: 404, body: '' }));
  await loadDashboard(page, d);
  const c = card(page, blocked);
  assert.equal(await c.locator('summary .pill').first().textContent(), 'Ownership unknown');
  await c.locator('summary').click();
  await c.locator('.actions').waitFor();
  assert.deepEqual(await c.locator('.actions button').allTextContents(), ['Cannot safely stop', 'Disable future starts']);
  assert.equal(await c.getByRole('button', { name: 'Cannot safely stop' }).isDisabled(), true);
  assert.match(await c.locator('.note').textContent(), /^The recorded process no longer has verifiable ownership\./);
  assert.equal(await c.locator('tr.run-row td').nth(1).textContent(), '-');

  const schedule = async (job) => card(page, job).locator('summary .field .v').first().textContent();
  assert.equal(await schedule(hourly), 'Every 1.5h');
  assert.equal(await schedule(fast), 'Every 45s');
  assert.equal(await schedule(cron), 'Cron: minute=*/15 hour=9-17 day=* month=* day_of_week=MON-FRI');
  assert.equal(await schedule(blocked), 'Manual only');
  noScriptErrors(page);
});

test('the confirm dialog answers true, false on Cancel and Escape, and ignores the backdrop', async (t) => {
  const d = await startDaemon(t);
  const page = await dashboard(d);
  await loadDashboard(page, d);
  const ask = () => page.evaluate(() => {
    window.answer = undefined;
    confirmAction('Stop <b>it</b>?', { title: 'Stop service', confirmLabel: 'Stop' })
      .then((v) => { window.answer = v; });
  });
  const answer = async () => {
    await page.waitForFunction(() => window.answer !== undefined);
    return page.evaluate(() => window.answer);
  };
  const dialog = page.getByRole('dialog');

  await ask();
  assert.equal(await dialog.locator('.title').textContent(), 'Stop service');
  assert.equal(await dialog.locator('.message').textContent(), 'Stop <b>it</b>?');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Stop');
  await page.mouse.click(5, 600);  // the backdrop
  assert.equal(await dialog.count(), 1);
  await dialog.getByRole('button', { name: 'Stop' }).click();
  assert.equal(await answer(), true);
  assert.equal(await dialog.count(), 0);

  await ask();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await answer(), false);
  await ask();
  // A notice over the confirmation: Escape closes the notice alone.
  await page.evaluate(() => { showDialog('on top'); });
  await page.keyboard.press('Escape');
  assert.deepEqual(await dialog.locator('.message').allTextContents(), ['Stop <b>it</b>?']);
  await page.keyboard.press('Escape');
  assert.equal(await answer(), false);
  assert.equal(await dialog.count(), 0);
  noScriptErrors(page);
});
