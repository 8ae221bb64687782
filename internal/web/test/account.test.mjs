// The dashboard's account side in a real browser: sign-in through the
// daemon, the organisation panel and this machine's registrations. The
// sign-in routes and the back end are request fixtures; registrations are
// the real daemon's.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, loadDashboard, noScriptErrors, openPage, sleep, takeNotice, test } from './harness.mjs';
import { fakeAuth, fakeBackend, minutesAgo, sharedBrowserAndCloud, startTestDaemon } from './fixtures.mjs';

const shared = sharedBrowserAndCloud();

const SIGNED_IN = { signed_in: true, email: 'ada@example.com' };
const me = (role) => [200, { org_id: 'org_1', org_slug: 'acme', org_role: role }];

// The dashboard signed in (or not) against the fixtures.
async function dashboard(t, { auth = SIGNED_IN, backend = {} } = {}) {
  const d = await startTestDaemon(t, shared.cloud.url);
  const page = await openPage(shared.browser, d);
  const authState = { state: auth };
  await fakeAuth(page, d, authState);
  const calls = await fakeBackend(page, d, backend);
  return { d, page, authState, calls };
}

const registrations = async (d) => (await d.api('GET', '/api/runner')).json.registrations;

// This machine registered for acme as "Mac" with `runnerId`, the page loaded
// and the rename row opened: the registration panel.
async function openRename(page, d, runnerId) {
  await d.api('POST', '/api/runner/register', { org_slug: 'acme', name: 'Mac', token: 't', runner_id: runnerId });
  await loadDashboard(page, d);
  const panel = page.locator('#registration-panel');
  await panel.getByRole('button', { name: 'Rename / details' }).click();
  return panel;
}

test('signing in by e-mail code takes two submits; without an organisation only "Sign out" shows', async (t) => {
  const { d, page, authState } = await dashboard(t, {
    auth: { signed_in: false },
    backend: { 'GET /api/me': [200, { org_id: '', org_slug: '' }] },
  });
  const bodies = [];
  await page.route(d.base + '/api/auth/signin', (route) => {
    const body = route.request().postData();
    bodies.push(body);
    const parsed = JSON.parse(body);
    if (parsed.code) authState.state = SIGNED_IN;
    return route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ status: parsed.code ? 'complete' : 'needs_code' }) });
  });
  await loadDashboard(page, d);
  assert.equal(await page.locator('#signout-btn').isHidden(), true);
  assert.equal(await page.locator('#account-panel').isHidden(), true);

  await page.locator('#signin-btn').click();
  assert.equal(await page.locator('#signin-form h2').textContent(), 'Sign in to Vellicor');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'signin-email');
  await page.getByRole('button', { name: 'Email me a code instead' }).click();
  assert.equal(await page.locator('#signin-password-row').isHidden(), true);
  assert.equal(await page.locator('#signin-submit').textContent(), 'Send code');

  await page.locator('#signin-submit').click();
  assert.equal(await page.locator('#signin-error').textContent(), 'Enter your email.');
  assert.deepEqual(bodies, []);

  await page.fill('#signin-email', '  ada@example.com ');
  await page.locator('#signin-submit').click();
  await page.locator('#signin-submit', { hasText: 'Verify code' }).waitFor();
  assert.deepEqual(bodies, ['{"email":"ada@example.com"}']);
  assert.equal(await page.locator('#signin-code-row').isVisible(), true);
  assert.equal(await page.locator('#signin-error').isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'signin-code');

  await page.fill('#signin-code', ' 424242 ');
  // Scripts beside this one hear of the organisation (none here).
  const announced = page.evaluate(() => new Promise((resolve) =>
    document.addEventListener('vellicor:team', (e) => resolve(e.detail), { once: true })));
  await page.locator('#signin-submit').click();
  await page.locator('#auth-state', { hasText: 'Signed in as ada@example.com' }).waitFor();
  assert.deepEqual(bodies.slice(1), ['{"email":"ada@example.com","code":"424242"}']);
  assert.equal(await page.locator('#signin-form').isHidden(), true);
  assert.equal(await page.locator('#signout-btn').isVisible(), true);
  assert.equal(await page.locator('#signin-btn').isHidden(), true);
  // Signed in without an organisation: no account line, no team, no registrations.
  assert.deepEqual(await announced, { org: null, machines: [] });
  assert.equal(await page.locator('#account-line').isHidden(), true);
  assert.equal(await page.locator('#team-panel').isHidden(), true);
  assert.equal(await page.locator('#registration-panel').isHidden(), true);
  noScriptErrors(page);
});

test('an administrator sees the team and registers this machine', async (t) => {
  const now = Date.now();
  const { d, page, calls } = await dashboard(t, {
    backend: {
      'GET /api/me': me('org:admin'),
      'GET /api/organizations/org_1/jobs': [200, [
        { id: 'job-0123456789', title: '<img src=x onerror=window.pwned=1>', status: 'failed',
          http_method: 'POST', created_at: minutesAgo(60, now) }]],
      'GET /api/organizations/org_1/machines': [200, [
        { id: 'm-9', name: 'nine', created_at: minutesAgo(900, now), last_seen_at: minutesAgo(9, now),
          last_jobs: [1, 2, 3], last_runs: [1] },
        { id: 'm-11', name: 'eleven', created_at: minutesAgo(900, now), last_seen_at: minutesAgo(11, now),
          last_jobs: 7 },
        { id: 'm-0', name: 'fresh', created_at: minutesAgo(1, now) }]],
      'GET /api/organizations/org_1/inbox-address': [402, { detail: 'payment required' }],
      'POST /api/organizations/org_1/runners': (call) => [201,
        { name: JSON.parse(call.body).name, token: 'runner-token-1' }],
    },
  });
  const hostname = (await d.api('GET', '/api/status')).json.hostname;
  await loadDashboard(page, d);

  await page.locator('#account-line', { hasText: 'acme' }).waitFor();
  assert.equal(await page.locator('#account-line').textContent(), 'acme \u00B7 org:admin');
  await page.locator('#team-panel').waitFor();
  assert.equal(await page.locator('.team-title').textContent(), 'Team \u2014 acme');
  const jobCells = await page.locator('table.team-jobs tbody td').allTextContents();
  assert.deepEqual(jobCells.slice(0, 4), ['job-0123', '<img src=x onerror=window.pwned=1>', 'failed', 'POST']);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  const machineRows = await page.locator('table.team-machines tbody tr').evaluateAll((rows) => rows.map((r) =>
    [...r.cells].map((c) => c.textContent)));
  assert.deepEqual(machineRows.map((r) => [r[0], r[1], r[3], r[4]]), [
    ['online', 'nine', '3 items', '1 item'],
    ['offline', 'eleven', '7', '\u2014'],
    ['offline', 'fresh', '\u2014', '\u2014'],
  ]);
  assert.equal(machineRows[2][2], 'never');
  assert.equal(await page.locator('.team-inbox').textContent(), "Not available on this org's current plan.");
  // The machine context switcher has them too, by name.
  assert.deepEqual(await page.locator('#context-select option').allTextContents(), ['This computer',
    'acme \u2192 eleven (offline)', 'acme \u2192 fresh (offline)', 'acme \u2192 nine (online)']);

  // Not yet registered: an administrator may register the machine.
  const panel = page.locator('#registration-panel');
  await panel.getByRole('button', { name: 'Register this machine for acme' }).waitFor();
  assert.match(await panel.textContent(), /Not registered for acme yet -- register it/);
  assert.equal(await panel.locator('input.machine-name').inputValue(), hostname);
  assert.equal(await panel.locator('.manage-secrets').textContent(), 'Manage secrets \u2197');
  await panel.locator('input.machine-name').fill('  build box ');
  await panel.getByRole('button', { name: 'Register this machine for acme' }).click();
  await panel.locator('tr.registration').waitFor();

  const posted = calls.filter((c) => c.method === 'POST');
  assert.deepEqual(posted.map((c) => [c.path, c.body, c.authorization]),
    [['/api/organizations/org_1/runners', '{"name":"build box"}', 'Bearer jwt-1']]);
  assert.ok(calls.every((c) => c.authorization === 'Bearer jwt-1'));
  assert.deepEqual((await registrations(d)).map((r) => [r.org_slug, r.name]), [['acme', 'build box']]);
  assert.deepEqual(await panel.locator('tr.registration td').allTextContents(), ['acme', 'build box', '\u2699']);
  assert.equal(await panel.getByRole('button', { name: /^Register this machine/ }).count(), 0);
  // The New Job form offers the new organisation's secrets.
  assert.deepEqual(await page.locator('select[name="secrets_org_slug"] option').allTextContents(),
    ['(none)', 'acme']);

  mkdirSync(ARTIFACTS, { recursive: true });
  for (const scheme of ['dark', 'light']) {
    await page.evaluate((s) => window.VellicorTheme.set(s), scheme);
    await page.locator('#account-panel').screenshot({ path: join(ARTIFACTS, `account-panel-${scheme}.png`) });
  }
  noScriptErrors(page);
});

test('a member sees only the existing registrations, or nothing without any', async (t) => {
  const { d, page } = await dashboard(t, {
    backend: {
      'GET /api/me': me('org:member'),
      'GET /api/organizations/org_1/machines': [200, []],
    },
  });
  let runnerReads = 0;
  page.on('response', (r) => { if (r.url() === d.base + '/api/runner') runnerReads++; });
  await loadDashboard(page, d);
  await page.locator('#account-line', { hasText: 'acme \u00B7 org:member' }).waitFor();
  await page.locator('table.team-machines td', { hasText: 'No runners registered for this org yet' }).waitFor();
  assert.equal(await page.locator('table.team-jobs td').textContent(), 'No shared jobs yet');
  // The inbox answered 404: no inbox section.
  assert.equal(await page.locator('.team-inbox').count(), 0);
  // Read at boot for the New Job form, then for the panel.
  while (runnerReads < 2) await sleep(25);
  await sleep(100);
  assert.equal(await page.locator('#registration-panel').isHidden(), true);

  await d.api('POST', '/api/runner/register', { org_slug: 'other', name: '<b>box</b>', token: 't' });
  await loadDashboard(page, d);
  const panel = page.locator('#registration-panel');
  await panel.locator('tr.registration').waitFor();
  // Another organisation's row is read-only; a member may not register.
  assert.deepEqual(await panel.locator('tr.registration td').allTextContents(), ['other', '<b>box</b>', '']);
  assert.equal(await panel.locator('b').count(), 0);
  assert.equal(await panel.getByRole('button').count(), 0);
  noScriptErrors(page);
});

test('of two machines with the same name, the rename changes the registered one', async (t) => {
  const now = Date.now();
  const twins = [
    { id: 'r-1', name: 'Mac', created_at: minutesAgo(600, now), last_seen_at: minutesAgo(1, now) },
    { id: 'r-2', name: 'Mac', created_at: minutesAgo(300, now) },
  ];
  const { d, page, calls } = await dashboard(t, {
    backend: {
      'GET /api/me': me('org:member'),
      'GET /api/organizations/org_1/machines': [200, twins],
      'PATCH /api/organizations/org_1/machines/r-2': [200, {}],
    },
  });
  const panel = await openRename(page, d, 'r-2');
  await panel.locator('.rename-details', { hasText: 'ID r-2' }).waitFor();
  assert.match(await panel.locator('.rename-details').textContent(),
    /^Registered .+ \u00B7 Last seen never \u00B7 ID r-2$/);
  assert.equal(await panel.locator('input.rename-name').inputValue(), 'Mac');

  await panel.locator('input.rename-name').fill(' Studio ');
  await panel.getByRole('button', { name: 'Save' }).click();
  await panel.locator('tr.registration td', { hasText: 'Studio' }).waitFor();
  const patches = calls.filter((c) => c.method === 'PATCH');
  assert.deepEqual(patches.map((c) => [c.path, c.body]),
    [['/api/organizations/org_1/machines/r-2', '{"name":"Studio"}']]);
  assert.deepEqual((await registrations(d)).map((r) => [r.org_slug, r.name, r.runner_id]),
    [['acme', 'Studio', 'r-2']]);
  noScriptErrors(page);
});

test('a failed registration names the step that failed', async (t) => {
  const backend = { 'GET /api/me': me('org:admin') };
  const { d, page } = await dashboard(t, { backend });
  await loadDashboard(page, d);
  const panel = page.locator('#registration-panel');
  const register = panel.getByRole('button', { name: 'Register this machine for acme' });
  await register.waitFor();
  const cases = [
    ['   ', null, ['Machine name required', 'Enter a name for this machine.']],
    ['box', [403, { detail: 'admins only' }], ['Could not register (403)', '{"detail":"admins only"}']],
    // The back end gave no token: the daemon refuses to store the identity.
    ['box', [201, { name: 'box' }], ['Registered on backend, but local save failed',
      '{"detail":"org_slug, name, and token are required"}\n']],
  ];
  for (const [name, answer, notice] of cases) {
    backend['POST /api/organizations/org_1/runners'] = answer;
    await panel.locator('input.machine-name').fill(name);
    await register.click();
    assert.deepEqual(await takeNotice(page), notice);
    assert.equal(await register.isEnabled(), true);
  }
  assert.deepEqual(await registrations(d), []);
  noScriptErrors(page);
});

test('a failed rename names the step that failed', async (t) => {
  const machine = { id: 'r-9', name: 'Mac', created_at: minutesAgo(5) };
  const backend = {
    'GET /api/me': me('org:member'),
    'GET /api/organizations/org_1/machines': [200, []],
  };
  const { d, page } = await dashboard(t, { backend });
  const panel = await openRename(page, d, 'r-9');
  await panel.locator('.rename-details', { hasText: 'Could not find registration details' }).waitFor();
  assert.equal(await panel.locator('.rename-details').textContent(),
    'Could not find registration details (backend may still be starting up).');

  const save = panel.getByRole('button', { name: 'Save' });
  const cases = [
    ['', {}, ['Name required', 'Enter a name.']],
    ['Studio', {}, ['Rename failed', "Could not find this machine's registration ID."]],
    ['Studio', { machines: [200, [machine]], patch: [500, { detail: 'boom' }] },
      ['Rename failed (500)', '{"detail":"boom"}']],
    // Renamed on the back end, but the daemon lost the registration meanwhile.
    ['Studio', { machines: [200, [machine]], patch: [200, {}], unregister: true },
      ['Partial rename', 'Renamed on the backend, but this local daemon could not save it: ' +
        '{"detail":"not registered for org acme"}\n']],
  ];
  for (const [name, { machines, patch, unregister }, notice] of cases) {
    if (machines) backend['GET /api/organizations/org_1/machines'] = machines;
    if (patch) backend['PATCH /api/organizations/org_1/machines/r-9'] = patch;
    if (unregister) await d.api('POST', '/api/runner/unregister', { org_slug: 'acme' });
    await panel.locator('input.rename-name').fill(name);
    await save.click();
    assert.deepEqual(await takeNotice(page), notice);
  }
  noScriptErrors(page);
});

test('a password sign-in shows the refusal as the daemon words it; signing out hides the account', async (t) => {
  const { d, page, authState } = await dashboard(t, {
    auth: { signed_in: false },
    backend: { 'GET /api/me': me('org:member') },
  });
  const answers = [[401, { error: 'Password is incorrect. (form_password_incorrect)' }], [502, 'not json'],
    [200, { status: 'complete' }]];
  const bodies = [];
  await page.route(d.base + '/api/auth/signin', (route) => {
    bodies.push(route.request().postData());
    const [status, body] = answers[bodies.length - 1];
    if (status === 200) authState.state = SIGNED_IN;
    return route.fulfill({ status, contentType: 'application/json',
      body: typeof body === 'string' ? body : JSON.stringify(body) });
  });
  await page.route(d.base + '/api/auth/signout', (route) => {
    authState.state = { signed_in: false };
    return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' });
  });
  await loadDashboard(page, d);
  await page.locator('#signin-btn').click();
  await page.fill('#signin-email', 'ada@example.com');
  await page.locator('#signin-submit').click();
  assert.equal(await page.locator('#signin-error').textContent(), 'Enter your password.');

  await page.fill('#signin-password', 'hunter2');
  const errors = ['Password is incorrect. (form_password_incorrect)', 'Sign-in failed (502)'];
  for (const error of errors) {
    await page.locator('#signin-submit').click();
    await page.locator('#signin-error', { hasText: error }).waitFor();
  }
  await page.locator('#signin-submit').click();
  await page.locator('#account-line', { hasText: 'acme \u00B7 org:member' }).waitFor();
  assert.deepEqual(bodies, Array(3).fill('{"email":"ada@example.com","password":"hunter2"}'));
  assert.equal(await page.locator('#account-panel').isVisible(), true);

  await page.locator('#signout-btn').click();
  await page.locator('#signin-btn').waitFor();
  assert.equal(await page.locator('#account-panel').isHidden(), true);
  assert.equal(await page.locator('#account-line').isHidden(), true);
  assert.equal(await page.locator('#auth-state').textContent(), '');
  noScriptErrors(page);
});
