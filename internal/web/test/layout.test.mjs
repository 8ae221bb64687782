// The dashboard's layout at phone, tablet and desktop widths, signed in
// (the sign-in routes and the back end are request fixtures): the header
// never lies over the page, a link to a job lands with its name in sight,
// job names keep their room, the panels keep their own sizes, and the
// files the page is built from answer under their names.
import assert from 'node:assert/strict';
import { mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, noScriptErrors, openPage, test } from './harness.mjs';
import { fakeAuth, fakeBackend, minutesAgo, sharedBrowserAndCloud, startTestDaemon } from './fixtures.mjs';

const shared = sharedBrowserAndCloud();

// The dashboard of a daemon with a few jobs, signed in as a member of acme
// with two machines (so the header shows every row it has), at `width`.
async function signedIn(t, width, { height = 800, jobs = 3 } = {}) {
  const d = await daemon(t);
  const made = [];
  made.push(await d.createJob({ name: 'nightly-backup', description: 'Copies the photo library to the NAS',
    command: 'echo backing up', schedule_type: 'cron',
    schedule_config: { minute: '0', hour: '2', day: '*', month: '*', day_of_week: '*' } }));
  made.push(await d.createJob({ name: 'web-server', kind: 'service', command: 'sleep 60', singleton: true,
    restart_policy: 'on-failure', run_on_startup: true }));
  made.push(await d.createJob({ name: 'disk-check', command: 'exit 3', schedule_type: 'interval',
    schedule_config: { seconds: 5400 } }));
  for (let i = made.length; i < jobs; i++) made.push(await d.createJob({ name: `job-${i}`, command: 'true' }));
  await d.api('POST', '/api/runner/register', { org_slug: 'acme', name: 'build box', token: 't' });
  const page = await d.open({ viewport: { width, height } });
  await fakeAuth(page, d, { state: { signed_in: true, email: 'ada.lovelace@example.com' } });
  await fakeBackend(page, d, {
    'GET /api/me': [200, { org_id: 'org_1', org_slug: 'acme', org_role: 'org:member' }],
    'GET /api/organizations/org_1/jobs': [200, [{ id: 'job-0123456789', title: 'Weekly digest',
      status: 'succeeded', http_method: 'POST', created_at: minutesAgo(60) }]],
    'GET /api/organizations/org_1/machines': [200, [
      { id: 'm-1', name: 'build box', created_at: minutesAgo(900), last_seen_at: minutesAgo(1),
        agent_version: 'v0.3.2', last_jobs: [1, 2], last_runs: [1] },
      { id: 'm-2', name: 'studio', created_at: minutesAgo(900), last_seen_at: minutesAgo(30) }]],
    'GET /api/organizations/org_1/inbox-address': [200, { inbox_address: 'acme@in.vellicor.app' }],
  });
  await page.goto(d.base + '/dashboard/');
  await page.locator('#job-list .job-card').first().waitFor();
  await page.locator('#context-bar:not([hidden])').waitFor();
  await page.locator('#team-panel:not([hidden])').waitFor();
  return { d, page, jobs: made };
}

// A daemon whose pages (d.open) close before it stops, so that no refresh
// of theirs finds it gone.
async function daemon(t) {
  const pages = [];
  t.after(() => Promise.all(pages.map((p) => p.context().close())));
  const d = await startTestDaemon(t, shared.cloud.url);
  d.open = async (options) => {
    const page = await openPage(shared.browser, d, options);
    pages.push(page);
    return page;
  };
  return d;
}

// The controls of the page below the header that are in the window but
// another element (the header) takes the clicks at their centre.
const coveredControls = (page) => page.evaluate(() => {
  const covered = [];
  for (const c of document.querySelectorAll('main :is(button, summary, input, select, a)')) {
    const r = c.getBoundingClientRect();
    const [x, y] = [r.left + r.width / 2, r.top + r.height / 2];
    if (!c.checkVisibility() || r.width === 0 || r.height === 0 || y < 0 || y >= window.innerHeight || x < 0 || x >= window.innerWidth) continue;
    const hit = document.elementFromPoint(x, y);
    if (!hit || !c.contains(hit)) covered.push(c.textContent.trim().slice(0, 40) || c.outerHTML.slice(0, 60));
  }
  return covered;
});

// Whether the element's text is in the window and takes the clicks there.
const inSight = (locator) => locator.evaluate((e) => {
  const r = e.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + Math.min(r.width / 2, 20), r.top + r.height / 2);
  return r.top >= 0 && r.bottom <= window.innerHeight && Boolean(hit) && e.contains(hit);
});

// The header covers no control and a card link lands with the job's name in sight.
async function headerAndCardLink(t, width) {
  const { page, jobs } = await signedIn(t, width, { height: 760, jobs: 12 });
  assert.deepEqual(await coveredControls(page), []);
  // Nothing is wider than the window: wide tables scroll in their own box.
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width);

  // The "Account & Team" toggle answers a click where it is drawn.
  const panel = page.locator('#account-panel');
  assert.equal(await panel.evaluate((p) => p.open), true);
  const box = await panel.locator('summary').boundingBox();
  await page.mouse.click(box.x + 10, box.y + box.height / 2);
  assert.equal(await panel.evaluate((p) => p.open), false);

  // A row of the total card jumps to the last job's card, far down.
  const last = jobs[jobs.length - 1];
  const total = page.locator('#job-results-cards .jrc-card[data-card="total"]');
  await total.locator('.jrc-summary').click();
  await total.getByRole('link', { name: last.name }).click();
  const card = page.locator(`#job-${last.id}`);
  await page.waitForFunction((id) => document.getElementById('job-' + id).open && window.scrollY > 0, last.id);
  assert.equal(await inSight(card.locator('.job-name')), true);
  noScriptErrors(page);
}

test('at 390 px the header covers no control and a card link lands with the job\'s name in sight',
  (t) => headerAndCardLink(t, 390));
test('at 760 px the header covers no control and a card link lands with the job\'s name in sight',
  (t) => headerAndCardLink(t, 760));

test('at 390 px a job name keeps one line and its badges take a row of their own', async (t) => {
  const { page, jobs } = await signedIn(t, 390);
  for (const job of jobs) {
    const summary = page.locator(`#job-${job.id} > summary`);
    const lines = await summary.locator('.job-name').evaluate((n) => {
      const range = document.createRange();
      range.selectNodeContents(n);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    });
    assert.equal(lines, 1, job.name);
    const name = await summary.locator('.job-name').boundingBox();
    const badges = await summary.locator('.badges').boundingBox();
    assert.ok(badges.y >= name.y + name.height, job.name);
  }
  noScriptErrors(page);
});

test('the panels keep their own heights, and a panel alone takes the whole row', async (t) => {
  const { d, page } = await signedIn(t, 1280);
  const height = (id) => page.locator(id).evaluate((p) => p.getBoundingClientRect().height);
  const width = (id) => page.locator(id).evaluate((p) => p.getBoundingClientRect().width);
  assert.equal(await page.locator('#account-panel').evaluate((p) => p.open), true);
  assert.equal(await page.locator('#system-panel').evaluate((p) => p.open), false);
  const closed = await page.locator('#system-panel > summary').evaluate((s) => s.getBoundingClientRect().height);
  assert.ok(await height('#system-panel') < closed + 40, 'the closed panel is no taller than its summary');
  assert.ok(await height('#account-panel') > (await height('#system-panel')) * 2);

  // Signed out, the system panel stands alone.
  const other = await d.open({ viewport: { width: 1280, height: 800 } });
  await other.goto(d.base + '/dashboard/');
  await other.locator('#job-list .job-card').first().waitFor();
  await other.locator('#signin-btn').waitFor();
  assert.equal(await other.locator('#account-panel').isHidden(), true);
  const row = await other.locator('.panels').evaluate((p) => p.getBoundingClientRect().width);
  assert.equal(await other.locator('#system-panel').evaluate((p) => p.getBoundingClientRect().width), row);
  assert.ok(await width('#account-panel') < row);
  noScriptErrors(page);
  noScriptErrors(other);
});

// The contrast of two sRGB colours ("rgb(r, g, b)"), as WCAG reckons it.
function contrast(a, b) {
  const luminance = (css) => {
    const [r, g, b2] = css.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b2;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('"Manage secrets" reads clearly in both themes; a task shows no empty "Health"', async (t) => {
  const { d, page, jobs } = await signedIn(t, 1280);
  const link = page.locator('#registration-panel .manage-secrets');
  await link.waitFor();
  for (const theme of ['light', 'dark']) {
    await page.evaluate((s) => window.VellicorTheme.set(s), theme);
    const [fg, bg] = await link.evaluate((a) => [getComputedStyle(a).color,
      getComputedStyle(a.closest('.panel')).backgroundColor]);
    assert.ok(contrast(fg, bg) >= 4.5, `${theme}: ${fg} on ${bg}`);
  }

  // A status record whose health does not apply (a task) adds no cell.
  const task = jobs[0];
  const doc = { jobs: [{ job: { id: task.id, name: task.name }, health: { state: 'not_applicable' },
    presentation: { color: 'grey', label: 'Idle', reasons: [] } }] };
  await page.route(d.base + '/v1/jobs/status', (route) => route.fulfill({ status: 200,
    contentType: 'application/json', body: JSON.stringify(doc) }));
  await page.reload();
  const card = page.locator(`#job-${task.id}`);
  await card.locator('summary .pill', { hasText: 'Idle' }).waitFor();
  await card.locator('summary').click();
  const keys = await card.locator('.cells .cell .k').allTextContents();
  assert.deepEqual(keys, ['Schedule', 'Overlap', 'Next Run', 'Schedule enabled', 'Stop grace']);
  noScriptErrors(page);
});

test('the job results cards are served under their own names', async (t) => {
  const d = await daemon(t);
  const page = await d.open();
  const loaded = new Map();
  page.on('response', (r) => loaded.set(new URL(r.url()).pathname, r.status()));
  await page.goto(d.base + '/dashboard/');
  await page.locator('#job-results-cards .jrc-card').first().waitFor();
  assert.equal(loaded.get('/dashboard/job-results-card.js'), 200);
  assert.equal(loaded.get('/dashboard/job-results-card.css'), 200);
  for (const [path, type] of [['/dashboard/job-results-card.js', /^text\/javascript/],
    ['/dashboard/job-results-card.css', /^text\/css/]]) {
    const res = await fetch(d.base + path);
    assert.equal(res.status, 200, path);
    assert.match(res.headers.get('content-type'), type, path);
  }
  noScriptErrors(page);
});

test('screenshots of the dashboard signed in at 390 and 1280 px', async (t) => {
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const width of [390, 1280]) {
    const { page, jobs } = await signedIn(t, width, { height: 900 });
    await page.locator(`#job-${jobs[1].id} > summary`).click();
    await page.locator(`#job-${jobs[1].id} .job-body`).waitFor();
    // From the top, where the header is drawn in a full-page picture.
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.waitForFunction(() => window.scrollY === 0);
    const path = join(ARTIFACTS, `dashboard-${width}.png`);
    await page.screenshot({ path, fullPage: true });
    assert.ok(statSync(path).size > 10000, path);
    noScriptErrors(page);
  }
});
