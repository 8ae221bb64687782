// The New Job form in a real browser: the exact bodies it posts, the
// controls that follow "Behavior", and the secrets row.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, startDaemon, test } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function openForm(t, registrations) {
  const d = await startDaemon(t);
  const page = await openPage(browser, d);
  if (registrations) {
    await page.route(d.base + '/api/runner', (route) => route.fulfill({ status: 200,
      contentType: 'application/json', body: JSON.stringify({ registrations }) }));
  }
  await page.goto(d.base + '/dashboard/');
  await page.locator('#job-list').waitFor();
  await page.locator('.new-job > summary').click();
  return { d, page };
}

// Submits the form; answers the body as sent, byte for byte.
async function submit(page, d) {
  const request = page.waitForRequest((r) => r.method() === 'POST' && r.url() === d.base + '/api/jobs');
  await page.getByRole('button', { name: 'Create Job' }).click();
  return (await request).postData();
}

test('a cron job is posted with the five fields, and the form closes on success', async (t) => {
  const { d, page } = await openForm(t);
  await page.fill('input[name="name"]', 'weekday-report');
  await page.fill('input[name="target"]', '  ./report.sh --weekly ');
  await page.selectOption('select[name="schedule_type"]', 'cron');
  await page.fill('input[name="cron"]', '  30\t7  * *   MON-FRI ');
  await page.selectOption('select[name="overlap_policy"]', 'queue');
  const body = await submit(page, d);
  assert.equal(body, JSON.stringify({
    name: 'weekday-report', trigger_type: 'command', schedule_type: 'cron', overlap_policy: 'queue',
    kind: 'batch', restart_policy: 'never', command: '  ./report.sh --weekly ',
    schedule_config: { minute: '30', hour: '7', day: '*', month: '*', day_of_week: 'MON-FRI' },
  }));
  await page.locator('.job-card').first().waitFor();
  assert.equal(await page.locator('.job-name').textContent(), 'weekday-report');
  assert.equal(await page.locator('.new-job').evaluate((f) => f.open), false);
  const jobs = (await d.api('GET', '/api/jobs')).json;
  assert.equal(jobs.length, 1);
  assert.equal(jobs[0].overlap_policy, 'queue');
});

test('intervals and http targets', async (t) => {
  const { d, page } = await openForm(t);
  const cases = [
    { schedule: 'interval', seconds: '', want: { seconds: 60 } },
    { schedule: 'interval', seconds: '0', want: { seconds: 60 } },
    { schedule: 'interval', seconds: '5400', want: { seconds: 5400 } },
  ];
  // The daemon is not asked; each submission is answered here.
  await page.route(d.base + '/api/jobs', (route) => (route.request().method() === 'POST'
    ? route.fulfill({ status: 422, contentType: 'application/json', body: '{"detail":"held back"}' })
    : route.fallback()));
  for (const c of cases) {
    await page.fill('input[name="name"]', 'n');
    await page.selectOption('select[name="trigger_type"]', 'http');
    await page.fill('input[name="target"]', 'http://127.0.0.1:9/hook');
    await page.selectOption('select[name="schedule_type"]', c.schedule);
    await page.fill('input[name="cron"]', c.cron ?? '');
    await page.fill('input[name="seconds"]', c.seconds ?? '60');
    const body = JSON.parse(await submit(page, d));
    assert.equal(body.trigger_type, 'http');
    assert.equal(body.http_url, 'http://127.0.0.1:9/hook');
    assert.equal(body.command, undefined);
    assert.deepEqual(body.schedule_config, c.want, JSON.stringify(c));
    const dialog = page.getByRole('dialog');
    assert.equal(await dialog.locator('.title').textContent(), 'Could not create job');
    assert.equal(await dialog.locator('.message').textContent(), 'held back');
    await dialog.getByRole('button', { name: 'OK' }).click();
  }
});

test('a service is posted with its restart policy, default grace and trimmed stop command', async (t) => {
  const { d, page } = await openForm(t);
  const trigger = page.locator('select[name="trigger_type"]');
  assert.equal(await page.locator('.service-row').isHidden(), true);
  await trigger.selectOption('http');
  await page.selectOption('select[name="schedule_type"]', 'interval');
  await page.selectOption('select[name="kind"]', 'service');
  assert.equal(await trigger.inputValue(), 'command');
  assert.equal(await trigger.isDisabled(), true);
  assert.equal(await page.inputValue('select[name="schedule_type"]'), 'manual');
  assert.equal(await page.locator('.service-row').isVisible(), true);
  assert.equal(await page.inputValue('input[name="stop_grace_seconds"]'), '10');

  await page.fill('input[name="name"]', 'api-server');
  await page.fill('input[name="target"]', 'sleep 300');
  await page.selectOption('select[name="restart_policy"]', 'on-failure');
  await page.fill('input[name="stop_grace_seconds"]', '');
  await page.fill('input[name="stop_command"]', '  kill -TERM 1  ');
  const body = await submit(page, d);
  assert.equal(body, JSON.stringify({
    name: 'api-server', trigger_type: 'command', schedule_type: 'manual', overlap_policy: 'skip',
    kind: 'service', singleton: true, restart_policy: 'on-failure', stop_grace_seconds: 10,
    stop_command: 'kill -TERM 1', command: 'sleep 300',
  }));
  await page.locator('.job-card').first().waitFor();
  const [job] = (await d.api('GET', '/api/jobs')).json;
  assert.equal(job.kind, 'service');
  assert.equal(job.stop_grace_seconds, 10);
});

test('"Task" again unlocks the trigger, still on command; a grace out of range is refused', async (t) => {
  const { d, page } = await openForm(t);
  await page.selectOption('select[name="kind"]', 'service');
  await page.fill('input[name="name"]', 'x');
  await page.fill('input[name="target"]', 'true');
  await page.fill('input[name="stop_grace_seconds"]', '301');
  let posted = 0;
  page.on('request', (r) => { if (r.method() === 'POST') posted++; });
  await page.getByRole('button', { name: 'Create Job' }).click();
  assert.equal(await page.locator('input[name="stop_grace_seconds"]').evaluate((i) => i.validity.valid), false);
  assert.equal(posted, 0);

  await page.selectOption('select[name="kind"]', 'batch');
  const trigger = page.locator('select[name="trigger_type"]');
  assert.equal(await trigger.isDisabled(), false);
  assert.equal(await trigger.inputValue(), 'command');
  assert.equal(await page.locator('.service-row').isHidden(), true);
  const body = JSON.parse(await submit(page, d));
  assert.equal(body.kind, 'batch');
  assert.equal(body.restart_policy, 'never');
  assert.equal(body.stop_grace_seconds, undefined);
});

test('the secrets row lists the registrations and sends the chosen organisation', async (t) => {
  const regs = [{ org_slug: 'acme', name: 'laptop', checked: true, online: true },
    { org_slug: '<b>beta</b>', name: 'laptop', checked: false, online: false }];
  const { d, page } = await openForm(t, regs);
  const select = page.locator('select[name="secrets_org_slug"]');
  assert.deepEqual(await select.locator('option').allTextContents(), ['(none)', 'acme', '<b>beta</b>']);
  // Signed out: the registrations reach the form, the account panel stays hidden.
  assert.equal(await page.locator('#account-panel').isHidden(), true);

  await page.route(d.base + '/api/jobs', (route) => (route.request().method() === 'POST'
    ? route.fulfill({ status: 201, contentType: 'application/json', body: '{}' })
    : route.fallback()));
  await page.fill('input[name="name"]', 'with-secrets');
  await page.fill('input[name="target"]', 'env');
  assert.equal(JSON.parse(await submit(page, d)).secrets_org_slug, undefined);
  // The reload after the creation draws the form anew, closed.
  await page.locator('.new-job:not([open])').waitFor();
  await page.locator('.new-job > summary').click();
  await page.fill('input[name="name"]', 'with-secrets');
  await page.fill('input[name="target"]', 'env');
  await page.locator('select[name="secrets_org_slug"]').selectOption('acme');
  assert.equal(JSON.parse(await submit(page, d)).secrets_org_slug, 'acme');
});
