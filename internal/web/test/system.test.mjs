// The dashboard's "System & Updates" panel in a real browser against the
// real test daemon: the about document, polling only while open, the two
// update switches and a failing "Check now" (the release host is a
// loopback address the checker refuses, so nothing leaves the machine).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, noScriptErrors, openPage, pauseClock, sleep, test } from './harness.mjs';
import { minutesAgo, RELEASE_KEY, sharedBrowserAndCloud, startTestDaemon } from './fixtures.mjs';

const shared = sharedBrowserAndCloud();

const panel = (page) => page.locator('#system-panel');
const value = (page, term) => panel(page).locator(`dt:text-is("${term}") + dd`);
const autoInstall = (page) => panel(page).locator('input[name="auto_install"]');

// The dashboard opened on the panel, as the tray opens it.
async function openOnPanel(t, hash = '#settings', options = {}) {
  const d = await startTestDaemon(t, shared.cloud.url, options);
  const page = await openPage(shared.browser, d);
  await page.goto(d.base + '/dashboard/' + hash);
  await value(page, 'Version').waitFor();
  return { d, page };
}

test('"#about" opens and scrolls to the panel, which reads /api/about only while open', async (t) => {
  const d = await startTestDaemon(t, shared.cloud.url);
  const page = await openPage(shared.browser, d);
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
  await pauseClock(page, start + 1000);
  await page.goto(d.base + '/dashboard/#about');
  await value(page, 'Version').waitFor();
  assert.equal(await panel(page).evaluate((p) => p.open), true);
  assert.equal(reads, 1);
  await page.clock.runFor(59);
  assert.deepEqual(await page.evaluate(() => window.scrolledTo), []);
  await page.clock.runFor(1);
  assert.deepEqual(await page.evaluate(() => window.scrolledTo), [['system-panel', 'smooth']]);

  assert.equal(await value(page, 'Publisher').textContent(), '\u2713 Ed25519 release key ' + RELEASE_KEY);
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

test('the about document in words: signer, build, badge, check time, interim window, ready update', async (t) => {
  const d = await startTestDaemon(t, shared.cloud.url);
  const page = await openPage(shared.browser, d);
  const about = (await d.api('GET', '/api/about')).json;
  // The page's "now" stands still, so check times read exactly.
  const now = Date.now();
  await page.clock.setFixedTime(now);
  const cases = [
    [{ signature: { signed: true, publisher: 'Apple Developer ID team T1' }, is_canonical: true,
      build_commit: '0123456789abcdef', build_modified: false, build_time: '2026-01-02T03:04:05Z',
      update: { ...about.update, phase: 'downloading', detail: 'v0.3.42', last_checked: minutesAgo(5, now),
        latest_version: 'v0.3.42', update_ready: true, interim_unsigned_until: '2026-12-31' } },
    { Publisher: '\u2713 Apple Developer ID team T1', Build: '0123456789ab \u00B7 2026-01-02T03:04:05Z',
      'Last check': '5m ago', 'Latest known': 'v0.3.42', badge: ['downloading', 'info'], warnings: 1 }],
    [{ signature: { signed: false, detail: 'code object is not signed at all' }, build_commit: undefined,
      build_modified: true, build_time: undefined, is_canonical: false, looks_like_dev_build: true,
      update: { ...about.update, phase: 'up_to_date', last_checked: minutesAgo(0.5, now), update_ready: false } },
    { Publisher: 'Not verified \u2014 code object is not signed at all', Build: 'unknown +modified',
      'Last check': '30s ago', badge: ['up to date', 'good'], warnings: 1 }],
  ];
  let current;
  await page.route(d.base + '/api/about', (route) => route.fulfill({ status: 200,
    contentType: 'application/json', body: JSON.stringify(current) }));
  for (const [i, [patch, want]] of cases.entries()) {
    current = { ...about, ...patch };
    await page.goto(`${d.base}/dashboard/?case=${i}#settings`);
    await value(page, 'Version').waitFor();
    for (const term of ['Publisher', 'Build', 'Last check', 'Latest known']) {
      if (want[term]) assert.equal(await value(page, term).textContent(), want[term], term);
    }
    const badge = panel(page).locator('.phase-badge');
    assert.equal(await badge.textContent(), want.badge[0]);
    assert.match(await badge.getAttribute('class'), new RegExp(`\\b${want.badge[1]}\\b`));
    const warnings = await panel(page).locator('.panel-warning').allTextContents();
    if (current.is_canonical) {
      assert.deepEqual(warnings,
        ['Signature verification is suspended until 2026-12-31 (downloads are still SHA-256 checked).']);
    } else {
      assert.match(warnings[0], / \u2014 this looks like a dev\/repo build\.$/);
    }
    assert.equal(warnings.length, want.warnings);
    const install = panel(page).getByRole('button', { name: 'Install v0.3.42 now' });
    assert.equal(await install.count(), current.update.update_ready ? 1 : 0);
    if (current.update.update_ready) {
      await install.click();
      assert.match(await page.locator('.dialog .message').textContent(), /tray icon's Updates menu/);
    }
  }
  noScriptErrors(page);
});

test('a build that cannot install updates shows both switches off and disabled, with the reason', async (t) => {
  const cases = [
    [{ signed: false }, { boxes: [['check_automatically', false, true], ['auto_install', false, true]],
      reason: ['Updates need a signed build'] }],
    [{ signed: true }, { boxes: [['check_automatically', false, false], ['auto_install', true, false]],
      reason: [] }],
  ];
  for (const [options, want] of cases) {
    const { d, page } = await openOnPanel(t, '#settings', options);
    const boxes = panel(page).locator('.settings input[type="checkbox"]');
    assert.deepEqual(await boxes.evaluateAll((all) => all.map((b) => [b.name, b.checked, b.disabled])),
      want.boxes, JSON.stringify(options));
    assert.deepEqual(await panel(page).locator('.setting-reason').allTextContents(), want.reason);
    if (!options.signed) {
      mkdirSync(ARTIFACTS, { recursive: true });
      await panel(page).screenshot({ path: join(ARTIFACTS, 'system-panel-unsigned.png') });
      const reason = await panel(page).locator('.setting-reason').getAttribute('id');
      assert.deepEqual(await boxes.evaluateAll((all) => all.map((b) => b.getAttribute('aria-describedby'))),
        [reason, reason]);
    }
    // What the user chose stays stored; only the page shows it cannot act.
    const update = (await d.api('GET', '/api/about')).json.update;
    assert.deepEqual([update.can_install, update.auto_install], [options.signed, true]);
    noScriptErrors(page);
  }
});
