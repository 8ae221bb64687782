// The dashboard's "System & Updates" panel in a real browser against the
// real test daemon: the about document, polling only while open, the two
// update switches and a failing "Check now" (the release host is a
// loopback address the checker refuses, so nothing leaves the machine).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, launchBrowser, openPage, sleep } from './harness.mjs';
import { startRefusingServer, startTestDaemon } from './fixtures.mjs';

let browser;
let cloud;
before(async () => {
  browser = await launchBrowser();
  cloud = await startRefusingServer();
});
after(async () => {
  await browser?.close();
  await cloud?.close();
});

function noScriptErrors(page) {
  assert.deepEqual(page.errors.map(String), []);
}

const panel = (page) => page.locator('#system-panel');
const value = (page, term) => panel(page).locator(`dt:text-is("${term}") + dd`);
const autoInstall = (page) => panel(page).locator('input[name="auto_install"]');

// The dashboard opened on the panel, as the tray opens it.
async function openOnPanel(t, hash = '#settings') {
  const d = await startTestDaemon(t, cloud.url);
  const page = await openPage(browser, d);
  await page.goto(d.base + '/dashboard/' + hash);
  await value(page, 'Version').waitFor();
  return { d, page };
}

test('"#about" opens and scrolls to the panel, which reads /api/about only while open', async (t) => {
  const d = await startTestDaemon(t, cloud.url);
  const page = await openPage(browser, d);
  await page.addInitScript(() => {
    window.scrolledTo = [];
    const scroll = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (options) {
      window.scrolledTo.push([this.id, options && options.behavior]);
      return scroll.call(this, options);
    };
  });
  let reads = 0;
  page.on('request', (r) => { if (r.url() === d.base + '/api/about') reads++; });
  const start = Date.now();
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 1000);
  await page.goto(d.base + '/dashboard/#about');
  await value(page, 'Version').waitFor();
  assert.equal(await panel(page).evaluate((p) => p.open), true);
  assert.equal(reads, 1);
  await page.clock.runFor(59);
  assert.deepEqual(await page.evaluate(() => window.scrolledTo), []);
  await page.clock.runFor(1);
  assert.deepEqual(await page.evaluate(() => window.scrolledTo), [['system-panel', 'smooth']]);

  assert.equal(await value(page, 'Publisher').textContent(), 'Unsigned (dev/interim build)');
  assert.equal(await value(page, 'Last check').textContent(), 'never');
  assert.match(await value(page, 'Version').textContent(), /^0\.3\.41 \(updater: v0\.3\.41\)$/);
  assert.equal(await value(page, 'Port').textContent(), String(d.port));
  assert.equal(await value(page, 'Signed in').textContent(), 'no');
  assert.equal(await panel(page).locator('.phase-badge').textContent(), 'idle');

  const again = page.waitForRequest(d.base + '/api/about');
  await page.clock.runFor(4000);
  await again;
  await page.waitForResponse(d.base + '/api/about');
  assert.equal(reads, 2);

  await panel(page).locator('summary').click();
  assert.equal(await panel(page).evaluate((p) => p.open), false);
  await page.clock.runFor(20000);
  await sleep(200);
  assert.equal(reads, 2);
  noScriptErrors(page);
});

test('unticking automatic installation posts only that switch, and it stays off after a reload', async (t) => {
  const { d, page } = await openOnPanel(t);
  assert.equal(await autoInstall(page).isChecked(), true);
  assert.equal(await panel(page).locator('input[name="check_automatically"]').isChecked(), false);

  mkdirSync(ARTIFACTS, { recursive: true });
  for (const scheme of ['dark', 'light']) {
    await page.evaluate((s) => window.VellicorTheme.set(s), scheme);
    await panel(page).screenshot({ path: join(ARTIFACTS, `system-panel-${scheme}.png`) });
  }

  const posted = page.waitForRequest((r) => r.method() === 'POST' && r.url() === d.base + '/api/settings');
  await autoInstall(page).uncheck();
  assert.equal((await posted).postData(), '{"auto_install":false}');
  await page.waitForResponse(d.base + '/api/about');
  const update = (await d.api('GET', '/api/about')).json.update;
  assert.deepEqual([update.auto_install, update.check_automatically], [false, false]);

  await page.reload();
  await value(page, 'Version').waitFor();
  assert.equal(await autoInstall(page).isChecked(), false);
  noScriptErrors(page);
});

test('a refused setting gives the notice and the box turns back', async (t) => {
  const { d, page } = await openOnPanel(t);
  await page.route(d.base + '/api/settings', (route) => route.fulfill({ status: 500,
    contentType: 'application/json', body: '{"detail":"could not save settings: disk full"}' }));
  await autoInstall(page).uncheck();
  await page.locator('.dialog .message').waitFor();
  assert.equal(await page.locator('.dialog .message').textContent(),
    'Could not save that setting: could not save settings: disk full');
  await panel(page).locator('input[name="auto_install"]:checked').waitFor();
  assert.equal((await d.api('GET', '/api/about')).json.update.auto_install, true);
  noScriptErrors(page);
});

test('a failed "Check now" gives the notice and the "failed" badge', async (t) => {
  const { page } = await openOnPanel(t);
  const check = panel(page).getByRole('button', { name: 'Check now' });
  await check.click();
  await page.locator('.dialog .message').waitFor();
  assert.match(await page.locator('.dialog .message').textContent(), /^Update check failed: check failed: .+/);
  const badge = panel(page).locator('.phase-badge', { hasText: 'failed' });
  await badge.waitFor();
  assert.match(await badge.getAttribute('class'), /\bbad\b/);
  assert.match(await value(page, 'Update status').textContent(), /^failedcheck failed: /);
  assert.equal(await value(page, 'Last result').textContent(), 'Last attempt failed');
  assert.equal(await check.isEnabled(), true);
  noScriptErrors(page);
});
