// What keeps the dashboard from acting by accident or losing what the user
// does: cron texts the form cannot read are refused, a double click acts
// once, a refresh keeps the key being typed, and signing out never leaves
// another machine's buttons on screen.
import assert from 'node:assert/strict';
import { loadDashboard, noScriptErrors, openPage, recordPosts, takeNotice, test } from './harness.mjs';
import { fakeAuth, fakeBackend, minutesAgo, sharedBrowserAndCloud, startTestDaemon } from './fixtures.mjs';

const shared = sharedBrowserAndCloud();

// The page closes before its daemon stops, so that no refresh of it finds
// the daemon gone.
async function dashboard(t, options) {
  let page = null;
  t.after(() => page?.context().close());
  const d = await startTestDaemon(t, shared.cloud.url);
  page = await openPage(shared.browser, d, options);
  return { d, page };
}

test('a cron text of other than five fields, or none, is refused before anything is sent', async (t) => {
  const { d, page } = await dashboard(t);
  await loadDashboard(page, d);
  const posts = recordPosts(page, d);
  await page.locator('.new-job > summary').click();
  await page.fill('input[name="name"]', 'morning');
  await page.fill('input[name="target"]', 'true');
  await page.selectOption('select[name="schedule_type"]', 'cron');
  const five = 'Cron needs five fields: minute hour day month day-of-week';
  const cases = [
    // typed, notice
    ['0 0 9 * * MON', five],
    ['0 9 * *', five],
    ['  ', 'Enter a cron expression'],
    ['', 'Enter a cron expression'],
  ];
  for (const [typed, message] of cases) {
    await page.fill('input[name="cron"]', typed);
    await page.getByRole('button', { name: 'Create Job' }).click();
    assert.deepEqual(await takeNotice(page), ['Could not create job', message], JSON.stringify(typed));
  }
  assert.deepEqual(posts, []);
  assert.deepEqual((await d.api('GET', '/api/jobs')).json, []);

  // Five fields go to the daemon, whose own refusal reaches the notice.
  await page.fill('input[name="cron"]', '61 9 * * MON');
  await page.getByRole('button', { name: 'Create Job' }).click();
  const [title, message] = await takeNotice(page);
  assert.equal(title, 'Could not create job');
  assert.match(message, /invalid cron expression "61 9 \* \* MON"/);
  assert.deepEqual(posts, ['/api/jobs']);
  // The form is still open with what was typed, ready for a correction.
  assert.equal(await page.inputValue('input[name="name"]'), 'morning');
  assert.equal(await page.getByRole('button', { name: 'Create Job' }).isEnabled(), true);
  noScriptErrors(page);
});

test('a double click on "Create Job" creates the job once, without a refusal', async (t) => {
  const { d, page } = await dashboard(t);
  await loadDashboard(page, d);
  const posts = recordPosts(page, d);
  await page.locator('.new-job > summary').click();
  await page.fill('input[name="name"]', 'only-once');
  await page.fill('input[name="target"]', 'true');
  await page.getByRole('button', { name: 'Create Job' }).dblclick();
  await page.locator('.job-card .job-name', { hasText: 'only-once' }).waitFor();
  assert.deepEqual(posts, ['/api/jobs']);
  assert.equal(await page.locator('.dialog').count(), 0);
  assert.equal((await d.api('GET', '/api/jobs')).json.length, 1);
  noScriptErrors(page);
});

test('a double click on a job button sends one request; its buttons wait for the answer', async (t) => {
  const { d, page } = await dashboard(t);
  const job = await d.createJob({ name: 'parallel', command: 'sleep 30', overlap_policy: 'allow' });
  await loadDashboard(page, d);
  const card = page.locator(`#job-${job.id}`);
  await card.locator('summary').click();
  const posts = recordPosts(page, d);
  // The trigger's answer is held until the buttons have been looked at.
  let answer;
  const held = new Promise((resolve) => { answer = resolve; });
  await page.route(`${d.base}/api/jobs/${job.id}/trigger`, async (route) => {
    await held;
    await route.fallback();
  });
  await card.getByRole('button', { name: 'Run now' }).dblclick();
  await card.locator('.actions button:disabled', { hasText: 'Run now' }).waitFor();
  assert.equal(await card.getByRole('button', { name: 'Disable schedule' }).isDisabled(), true);
  answer();
  await card.getByRole('button', { name: 'Stop current run' }).waitFor();
  await card.locator('.actions button:enabled', { hasText: 'Run now' }).waitFor();
  assert.deepEqual(posts, [`/api/jobs/${job.id}/trigger`]);
  assert.equal((await d.api('GET', `/api/jobs/${job.id}/runs`)).json.length, 1);
  await d.api('POST', `/api/jobs/${job.id}/kill`);
  noScriptErrors(page);
});

test('typing in "Filter jobs" across the refresh loses neither a key nor the caret', async (t) => {
  const { d, page } = await dashboard(t);
  for (const name of ['backup-db', 'backup-files', 'rotate-logs']) await d.createJob({ name, command: 'true' });
  // A host name of letters the filter below does not type.
  await page.route(d.base + '/api/status', async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, json: { ...(await response.json()), hostname: 'box' } });
  });
  await page.clock.install();
  await loadDashboard(page, d);
  const total = page.locator('#job-results-cards .jrc-card[data-card="total"]');
  await total.locator('.jrc-summary').click();
  const filter = () => total.locator('.jrc-controls input[name="filter"]');
  await filter().click();
  await page.keyboard.type('bck');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');

  await page.evaluate(() => { document.getElementById('job-list').dataset.old = '1'; });
  await page.clock.runFor(15000);
  await page.locator('#job-list:not([data-old])').waitFor();
  await page.keyboard.type('a');
  assert.equal(await filter().inputValue(), 'back');
  assert.equal(await filter().evaluate((i) => document.activeElement === i), true);
  assert.deepEqual(await total.locator('tbody td:first-child a').allTextContents(), ['backup-db', 'backup-files']);
  noScriptErrors(page);
});

test('signing out while another machine is shown goes back to this machine', async (t) => {
  const { d, page } = await dashboard(t);
  const auth = { state: { signed_in: true, email: 'ada@example.com' } };
  await fakeAuth(page, d, auth);
  await page.route(d.base + '/api/auth/signout', (route) => {
    auth.state = { signed_in: false };
    return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' });
  });
  const actions = '/api/organizations/org_1/machines/m-1/actions';
  await fakeBackend(page, d, {
    'GET /api/me': [200, { org_id: 'org_1', org_slug: 'acme', org_role: 'org:member' }],
    'GET /api/organizations/org_1/machines': [200, [
      { id: 'm-1', name: 'studio', last_seen_at: minutesAgo(1), agent_version: 'v0.3.2' }]],
    [`POST ${actions}`]: (call) => [201, { id: 'act-' + JSON.parse(call.body).action_type }],
    [`GET ${actions}/act-list_jobs`]: [200, { status: 'succeeded', result: [
      { id: 'j-1', name: 'remote-report', kind: 'batch', enabled: true, schedule_type: 'cron' }] }],
    [`GET ${actions}/act-list_runs`]: [200, { status: 'succeeded', result: [] }],
    [`GET ${actions}`]: [200, []],
  });
  await page.clock.install();
  await loadDashboard(page, d);
  await page.locator('#context-select option[value="remote:m-1"]').waitFor({ state: 'attached' });
  await page.selectOption('#context-select', 'remote:m-1');
  await page.locator('#remote-view .remote-job', { hasText: 'remote-report' }).waitFor();

  await page.locator('#signout-btn').click();
  await page.locator('#signin-btn').waitFor();
  await page.locator('#local-view #job-list').waitFor();
  assert.equal(await page.locator('#local-view').isVisible(), true);
  assert.equal(await page.locator('#remote-view').isHidden(), true);
  assert.equal(await page.locator('#remote-view button').count(), 0);
  assert.equal(await page.locator('#context-bar').isHidden(), true);
  // Nothing comes back later to say the machine left the organisation.
  await page.clock.runFor(16000);
  await page.locator('#job-list').waitFor();
  assert.equal(await page.locator('#remote-view').isHidden(), true);
  assert.equal(await page.locator('text=Machine no longer registered').count(), 0);
  noScriptErrors(page);
});
