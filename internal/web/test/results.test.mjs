// The job results cards above the dashboard's job list, in a real browser
// against the real daemon: counts and rows, windows, the filter, sorting,
// settings, pins and the order, kept across the refresh and a reload.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, launchBrowser, noScriptErrors, openPage, startDaemon, test } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function load(page, d) {
  await page.goto(d.base + '/dashboard/');
  await page.locator('#job-results-cards .jrc-card').first().waitFor();
}

const card = (page, id) => page.locator(`#job-results-cards .jrc-card[data-card="${id}"]`);
const order = (page) => page.locator('#job-results-cards .jrc-card').evaluateAll((cs) => cs.map((c) => c.dataset.card));
const openIds = (page) => page.locator('#job-results-cards .jrc-card.open')
  .evaluateAll((cs) => cs.map((c) => c.dataset.card));
const count = (page, id) => card(page, id).locator('.jrc-count').textContent();
const breakdown = (page, id) => card(page, id).locator('.jrc-breakdown').textContent();
const jobNames = (page, id) => card(page, id).locator('tbody td:first-child a').allTextContents();

// Replaces the local view's answers with fixtures, keeping the rest real.
async function fixture(page, d, { jobs, runs, upcoming = [] }) {
  const json = (body) => (route) => route.fulfill({ status: 200, contentType: 'application/json',
    body: JSON.stringify(body) });
  await page.route(d.base + '/api/jobs', json(jobs));
  await page.route(d.base + '/api/runs?limit=500', json(runs));
  await page.route(d.base + '/api/status', json({ scheduler_running: true, hostname: 'bench-07', upcoming }));
}

const job = (id, fields = {}) => ({ id, name: id, trigger_type: 'command', command: 'true', schedule_type: 'manual',
  schedule_config: {}, kind: 'batch', enabled: true, ...fields });
const run = (jobId, status, startedAt) => ({ id: jobId + startedAt, job_id: jobId, status, started_at: startedAt,
  finished_at: status === 'running' ? null : startedAt, triggered_by: 'api', exit_code: status === 'failed' ? 1 : 0 });

test('the real daemon\'s jobs fill the four cards in their default order, all closed', async (t) => {
  const d = await startDaemon(t);
  const ok = await d.createJob({ name: 'alpha', command: 'true' });
  const bad = await d.createJob({ name: 'delta', command: 'exit 3' });
  const off = await d.createJob({ name: 'gamma', command: 'true' });
  const sleeper = await d.createJob({ name: 'sleeper', command: 'sleep 30' });
  await d.createJob({ name: 'ninety', command: 'true', schedule_type: 'interval', schedule_config: { seconds: 5400 } });
  for (const j of [ok, bad, sleeper]) await d.api('POST', `/api/jobs/${j.id}/trigger`);
  await d.api('POST', `/api/jobs/${off.id}/disable`);
  await d.waitRun(ok.id, ['success']);
  await d.waitRun(bad.id, ['failed']);
  await d.waitRun(sleeper.id, ['running']);

  const page = await openPage(browser, d);
  await load(page, d);
  assert.deepEqual(await order(page), ['total', 'enabled', 'active', 'failed']);
  assert.deepEqual(await openIds(page), []);
  assert.deepEqual(await card(page, 'total').locator('.jrc-title').textContent(), 'Total Jobs');
  assert.equal(await count(page, 'total'), '5');
  assert.equal(await breakdown(page, 'total'), '4 enabled · 1 disabled');
  assert.equal(await count(page, 'enabled'), '4');
  assert.equal(await breakdown(page, 'enabled'), 'of 5 jobs');
  assert.equal(await count(page, 'failed'), '1');
  assert.equal(await breakdown(page, 'failed'), '1 failed run · Last 24 hours');

  // Opened, the total card lists every job; 5400 s is a whole number of minutes.
  await card(page, 'total').locator('.jrc-summary').click();
  const total = card(page, 'total');
  assert.deepEqual(await jobNames(page, 'total'), ['alpha', 'delta', 'gamma', 'ninety', 'sleeper']);
  const ninety = total.locator('tbody tr', { hasText: 'ninety' });
  assert.equal(await ninety.locator('td').nth(1).textContent(), 'Scheduled');
  assert.equal(await ninety.locator('td').nth(3).textContent(), 'Every 90m');
  assert.equal(await total.locator('tbody tr', { hasText: 'sleeper' }).locator('td').nth(1).textContent(), 'Running');
  assert.equal(await total.locator('tbody tr', { hasText: 'gamma' }).locator('td').nth(1).textContent(), 'Disabled');
  assert.match(await total.locator('tbody tr', { hasText: 'sleeper' }).locator('td').nth(4).textContent(), /^Started /);
  assert.equal(await total.locator('.jrc-controls select[name="window"]').isDisabled(), true);
  assert.equal(await total.locator('.jrc-controls select[name="scope"]').isDisabled(), true);
  assert.equal(await total.locator('.jrc-controls select[name="scope"] option').textContent(),
    'This machine · ' + (await d.api('GET', '/api/status')).json.hostname);
  // The job card below says 1.5h for the same interval.
  assert.equal(await page.locator('.job-card', { hasText: 'ninety' }).locator('summary .field .v').first().textContent(),
    'Every 1.5h');

  // "Running now" lists exactly the jobs with a running run.
  await card(page, 'active').locator('.jrc-summary').click();
  await card(page, 'active').locator('select[name="window"]').selectOption('now');
  assert.deepEqual(await jobNames(page, 'active'), ['sleeper']);
  assert.equal(await breakdown(page, 'active'), '1 running now · 0 scheduled later');

  // A row's name opens and jumps to the job's card.
  await card(page, 'active').getByRole('link', { name: 'sleeper' }).click();
  assert.equal(await page.locator(`#job-${sleeper.id}`).evaluate((c) => c.open), true);
  assert.equal(new URL(page.url()).hash, `#job-${sleeper.id}`);

  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, 'results-cards-dark.png'), fullPage: true });
  await page.evaluate(() => window.VellicorTheme.set('light'));
  await page.screenshot({ path: join(ARTIFACTS, 'results-cards-light.png'), fullPage: true });
  noScriptErrors(page);
});

test('windows of the failed and active cards count against the local clock', async (t) => {
  const d = await startDaemon(t);
  const page = await openPage(browser, d);
  const now = new Date(2026, 2, 4, 12, 0, 0);
  const at = (hours) => new Date(now.getTime() + hours * 3600000).toISOString();
  await page.clock.install({ time: now });
  await fixture(page, d, {
    jobs: [job('early'), job('late'), job('future'), job('week'), job('soon'), job('tomorrow'), job('idle')],
    runs: [
      run('future', 'failed', at(1)),
      run('late', 'failed', at(-1)),
      run('late', 'failed', at(-2)),
      run('early', 'failed', at(-13)),
      run('week', 'failed', at(-72)),
      run('week', 'success', at(-1)),
    ],
    upcoming: [{ job_id: 'soon', next_run_at: at(3) }, { job_id: 'tomorrow', next_run_at: at(14) }],
  });
  await load(page, d);
  const failed = card(page, 'failed');
  await failed.locator('.jrc-summary').click();
  const cases = [
    // window, jobs (newest failure first), breakdown
    ['last24', ['late', 'early'], '3 failed runs · Last 24 hours'],
    ['today', ['late'], '2 failed runs · Today'],
    ['last7', ['late', 'early', 'week'], '4 failed runs · Last 7 days'],
  ];
  for (const [window, names, text] of cases) {
    await failed.locator('.jrc-controls select[name="window"]').selectOption(window);
    assert.deepEqual(await jobNames(page, 'failed'), names, window);
    assert.equal(await breakdown(page, 'failed'), text, window);
  }
  assert.deepEqual(await failed.locator('thead th').allTextContents(),
    ['Job ↕', 'Failures ↕', 'Latest failure ↕', 'Machine ↕']);
  const late = failed.locator('tbody tr', { hasText: 'late' }).locator('td');
  assert.deepEqual([await late.nth(1).textContent(), await late.nth(3).textContent()], ['2', 'bench-07']);
  // A digit of the sort keys' milliseconds matches no row.
  await failed.locator('.jrc-controls input[name="filter"]').fill('9007');
  assert.equal(await count(page, 'failed'), '0');

  const active = card(page, 'active');
  await active.locator('.jrc-summary').click();
  for (const [window, names] of [['today', ['soon']], ['next24', ['soon', 'tomorrow']], ['now', []]]) {
    await active.locator('.jrc-controls select[name="window"]').selectOption(window);
    assert.deepEqual(await jobNames(page, 'active'), names, window);
  }
  assert.equal(await active.locator('.jrc-none').textContent(), 'No jobs match this card.');
  noScriptErrors(page);
});

test('filter, sort, pin, settings and order are kept where they belong', async (t) => {
  const d = await startDaemon(t);
  for (const name of ['backup-db', 'backup-files', 'rotate-logs', 'Zeta']) {
    await d.createJob({ name, command: 'true' });
  }
  const page = await openPage(browser, d);
  // A host name of letters the filter below does not type.
  await page.route(d.base + '/api/status', async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, json: { ...(await response.json()), hostname: 'box' } });
  });
  await page.clock.install();
  await load(page, d);
  const total = card(page, 'total');
  await total.locator('.jrc-summary').click();
  assert.deepEqual(await jobNames(page, 'total'), ['backup-db', 'backup-files', 'rotate-logs', 'Zeta']);

  // The filter narrows at every keystroke and keeps the focus and caret.
  const filter = () => total.locator('.jrc-controls input[name="filter"]');
  await filter().click();
  const seen = [];
  for (const key of 'kup-f') {
    await page.keyboard.type(key);
    seen.push([await count(page, 'total'), await filter().evaluate((i) =>
      document.activeElement === i && i.selectionStart === i.value.length)]);
  }
  assert.deepEqual(seen, [['2', true], ['2', true], ['2', true], ['2', true], ['1', true]]);
  assert.deepEqual(await jobNames(page, 'total'), ['backup-files']);
  await filter().fill('');

  // Sorting by name flips on a second click; case does not count.
  await total.getByRole('button', { name: 'Job ↕' }).click();
  assert.deepEqual(await jobNames(page, 'total'), ['Zeta', 'rotate-logs', 'backup-files', 'backup-db']);

  // The dashboard's refresh re-renders: open card and sort stay.
  await page.evaluate(() => { document.getElementById('job-list').dataset.old = '1'; });
  await page.clock.runFor(15000);
  await page.locator('#job-list:not([data-old])').waitFor();
  assert.deepEqual(await openIds(page), ['total']);
  assert.deepEqual(await jobNames(page, 'total'), ['Zeta', 'rotate-logs', 'backup-files', 'backup-db']);

  // Pinned: the summary and chevron no longer close it; it opens after a reload.
  await card(page, 'failed').locator('.jrc-pin').click();
  assert.equal(await card(page, 'failed').locator('.jrc-pin').getAttribute('title'), 'Unpin card');
  await card(page, 'failed').locator('.jrc-summary').click();
  await card(page, 'failed').locator('.jrc-chevron').click();
  assert.deepEqual(await openIds(page), ['total', 'failed']);

  // Settings: an empty name restores the title; columns and default-open are saved.
  await card(page, 'enabled').getByTitle('Card settings').click();
  const editor = card(page, 'enabled').locator('.jrc-settings');
  assert.equal(await editor.locator('input[name="window"], select[name="window"]').isDisabled(), true);
  await editor.locator('input[name="title"]').fill('   ');
  await editor.getByRole('checkbox', { name: 'Machine' }).check();
  await editor.getByRole('checkbox', { name: 'Schedule' }).uncheck();
  await editor.getByLabel('Open this card by default').check();
  // An open editor holds back the refresh.
  await page.evaluate(() => { document.getElementById('job-list').dataset.old = '1'; });
  await page.clock.runFor(16000);
  assert.equal(await page.locator('#job-list[data-old]').count(), 1);
  await editor.getByRole('button', { name: 'Apply' }).click();
  assert.equal(await card(page, 'enabled').locator('.jrc-title').textContent(), 'Enabled Jobs');
  assert.deepEqual(await card(page, 'enabled').locator('thead th').allTextContents(),
    ['Job ↕', 'State ↕', 'Timing ↕', 'Machine ↕']);

  // Dragging Failed onto Total puts it first (the open cards closed first,
  // so that both fit the window).
  await total.locator('.jrc-summary').click();
  await card(page, 'enabled').locator('.jrc-summary').click();
  await card(page, 'failed').locator('.jrc-move').dragTo(total);
  assert.deepEqual(await order(page), ['failed', 'total', 'enabled', 'active']);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vellicor.job-results-cards.v1')));
  assert.deepEqual(stored.order, ['failed', 'total', 'enabled', 'active']);
  assert.equal(stored.cards.failed.pinned, true);
  assert.equal(stored.cards.enabled.title, 'Enabled Jobs');
  assert.deepEqual(stored.cards.enabled.columns, ['state', 'timing', 'machine']);

  // A fresh tab: the session is gone, the configuration is not.
  const other = await openPage(browser, d);
  await other.addInitScript((s) => localStorage.setItem('vellicor.job-results-cards.v1', s), JSON.stringify(stored));
  await load(other, d);
  assert.deepEqual(await order(other), ['failed', 'total', 'enabled', 'active']);
  assert.deepEqual(await openIds(other), ['failed', 'enabled']);
  noScriptErrors(page);
  noScriptErrors(other);
});

test('stored configurations are read leniently', async (t) => {
  const d = await startDaemon(t);
  await d.createJob({ name: 'one', command: 'true' });
  const cases = [
    // stored text, expected order, expected open cards, expected total title
    [JSON.stringify({ total: { title: '  Everything  ', pinned: true }, failed: { defaultExpanded: true } }),
      ['total', 'enabled', 'active', 'failed'], ['total', 'failed'], 'Everything'],
    [JSON.stringify({ cards: {}, order: ['active', 'bogus', 'active', 'total'] }),
      ['active', 'total', 'enabled', 'failed'], [], 'Total Jobs'],
    ['{not json', ['total', 'enabled', 'active', 'failed'], [], 'Total Jobs'],
    [JSON.stringify({ cards: { total: { columns: [], sort: { direction: 'desc' } } } }),
      ['total', 'enabled', 'active', 'failed'], [], 'Total Jobs'],
  ];
  for (const [text, wantOrder, wantOpen, title] of cases) {
    const page = await openPage(browser, d);
    await page.addInitScript((s) => localStorage.setItem('vellicor.job-results-cards.v1', s), text);
    await load(page, d);
    assert.deepEqual(await order(page), wantOrder, text);
    assert.deepEqual(await openIds(page), wantOpen, text);
    assert.equal(await card(page, 'total').locator('.jrc-title').textContent(), title, text);
    noScriptErrors(page);
    await page.context().close();
  }
});

test('job names with markup stay text', async (t) => {
  const d = await startDaemon(t);
  await d.createJob({ name: '<img src=x onerror=window.pwned=1>', command: 'exit 1' });
  const page = await openPage(browser, d);
  await load(page, d);
  await card(page, 'total').locator('.jrc-summary').click();
  assert.deepEqual(await jobNames(page, 'total'), ['<img src=x onerror=window.pwned=1>']);
  assert.equal(await page.locator('#job-results-cards img').count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  noScriptErrors(page);
});
