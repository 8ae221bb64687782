// The splash page at "/" in a real browser against the real daemon: the
// day's theme and poster, the timed boot lines, the failure line, and
// daemon texts kept as text.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, launchBrowser, noScriptErrors, openPage, pauseClock, startDaemon, test } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// A page whose clock stands still until the test moves it, so the delays
// counted from page load and from the data's arrival can be checked exactly.
async function splash(d, { status, ...options } = {}) {
  const page = await openPage(browser, d, options);
  if (status) {
    await page.route(d.base + '/api/status', status);
  }
  await pauseClock(page, new Date('2026-03-04T05:06:08'));
  const received = page.waitForResponse((r) => r.url() === d.base + '/api/status').catch(() => null);
  const failed = page.waitForEvent('requestfailed').catch(() => null);
  await page.goto(d.base + '/');
  return { page, received, failed };
}

// The status answer with its theme changed as `patch` says.
const patchTheme = (patch) => async (route) => {
  const response = await route.fetch();
  const body = await response.json();
  Object.assign(body.theme, patch);
  await route.fulfill({ response, json: body });
};

const bootLines = (page) => page.locator('#boot .line .text').allTextContents();
const shown = (page, id) => page.locator('#' + id).evaluate((e) => e.classList.contains('shown'));

test('the splash greets with the poster, the theme and five boot lines in order', async (t) => {
  const d = await startDaemon(t);
  const { page, received } = await splash(d);
  const theme = (await (await received).json()).theme;
  await page.locator('#version', { hasText: 'v0.3.41' }).waitFor({ state: 'attached' });
  assert.equal(await page.title(), 'Vellicor');
  assert.equal(await page.locator('#persona').textContent(), theme.display_name);
  assert.equal(await page.locator('#tagline').textContent(), theme.tagline);
  assert.deepEqual(await bootLines(page), []);

  await page.clock.runFor(2049);
  assert.equal((await bootLines(page)).length, 4);
  await page.clock.runFor(151);
  assert.deepEqual(await bootLines(page), [
    'OPENING DATABASE ...', 'STARTING SCHEDULER ...', 'LOADING JOB REGISTRY ...',
    theme.ready_line, `"${theme.quote}"`,
  ]);
  assert.ok(theme.quote.length > 0);
  const weights = await page.locator('#boot .line .text').evaluateAll(
    (all) => all.map((e) => getComputedStyle(e).fontWeight));
  assert.deepEqual(weights, ['400', '400', '400', '700', '400']);
  for (const stamp of await page.locator('#boot .line .time').allTextContents()) {
    assert.match(stamp, /^05:06:(0[89]|10)$/);
  }

  const figure = page.locator('#figure');
  assert.equal(await figure.getAttribute('alt'), `${theme.display_name} -- quote of the day`);
  assert.equal(await figure.getAttribute('src'), `/theme-assets/${theme.id}/poster.png`);
  assert.equal(await figure.evaluate(async (img) => { await img.decode(); return img.naturalWidth; }), 1200);
  assert.equal(await shown(page, 'figure'), true);

  assert.equal(await shown(page, 'nav'), false);
  await page.clock.runFor(300);
  assert.equal(await shown(page, 'nav'), true);
  assert.equal(await shown(page, 'footer'), true);
  assert.equal(await page.getByRole('link', { name: '→ Dashboard' }).getAttribute('href'), '/dashboard/');
  const admin = page.getByRole('link', { name: '→ Admin' });
  assert.equal(await admin.getAttribute('target'), '_blank');
  assert.match(await admin.getAttribute('href'), /^https:\/\//);
  noScriptErrors(page);
});

test('without the local API only the failure line shows, and the links still come', async (t) => {
  const d = await startDaemon(t);
  const { page, failed } = await splash(d, { status: (route) => route.abort() });
  await failed;
  await page.locator('#boot .line').first().waitFor();
  assert.deepEqual(await bootLines(page), ['COULD NOT REACH LOCAL API']);
  await page.clock.runFor(2499);
  assert.equal(await shown(page, 'nav'), false);
  await page.clock.runFor(1);
  assert.equal(await shown(page, 'nav'), true);
  await page.clock.runFor(3000);
  assert.deepEqual(await bootLines(page), ['COULD NOT REACH LOCAL API']);
  assert.equal(await page.locator('#boot .line.em').count(), 0);
  assert.equal(await page.locator('#persona').textContent(), '');
  assert.equal(await page.locator('#tagline').textContent(), '');
  assert.equal(await page.locator('#version').textContent(), '');
  assert.equal(await page.locator('#figure').isVisible(), false);
  noScriptErrors(page);
});

test('theme texts with markup stay text; a theme without pictures has no figure', async (t) => {
  const d = await startDaemon(t);
  const markup = '<img src=x onerror=window.pwned=1>';
  const { page } = await splash(d, { status: patchTheme({
    display_name: '<b>Bold</b>', tagline: markup, ready_line: '<i>ready</i>', quote: markup,
    has_template: false, has_portrait: false,
  }) });
  await page.locator('#tagline', { hasText: markup }).waitFor({ state: 'attached' });
  await page.clock.runFor(3000);
  assert.equal(await page.locator('#persona').textContent(), '<b>Bold</b>');
  const lines = await bootLines(page);
  assert.equal(lines.length, 5);
  assert.deepEqual(lines.slice(3), ['<i>ready</i>', `"${markup}"`]);
  assert.equal(await page.locator('body img, body b, body i').count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  noScriptErrors(page);
});

test('a theme with a portrait only shows the narrow portrait', async (t) => {
  const d = await startDaemon(t);
  const { page, received } = await splash(d, { status: patchTheme({ has_template: false, has_portrait: true }) });
  const theme = (await (await received).json()).theme;
  await page.locator('#version', { hasText: 'v0.3.41' }).waitFor({ state: 'attached' });
  await page.clock.runFor(100);
  const figure = page.locator('#figure');
  assert.equal(await figure.getAttribute('src'), `/theme-assets/${theme.id}/portrait.png`);
  assert.equal(await figure.getAttribute('alt'), theme.display_name);
  assert.equal(await figure.evaluate(async (img) => { await img.decode(); return img.naturalWidth; }), 660);
  assert.equal(await figure.evaluate((img) => img.getBoundingClientRect().width), 220);
  noScriptErrors(page);
});

test('favicon and tokens load; the splash stays dark whatever the browser prefers (screenshots)', async (t) => {
  const d = await startDaemon(t);
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const scheme of ['dark', 'light']) {
    const { page } = await splash(d, { colorScheme: scheme });
    const icon = await page.evaluate(async () => {
      const link = document.querySelector('link[rel="icon"]');
      const res = await fetch(link.href);
      return { type: link.type, status: res.status, mime: res.headers.get('Content-Type') };
    });
    assert.deepEqual(icon, { type: 'image/png', status: 200, mime: 'image/png' });
    const tokens = await page.evaluate(() => {
      const sheet = [...document.styleSheets].find((s) => s.href && s.href.endsWith('/tokens.css'));
      return { rules: sheet ? sheet.cssRules.length : 0,
        bg: getComputedStyle(document.documentElement).getPropertyValue('--vl-bg').trim(),
        body: getComputedStyle(document.body).backgroundColor };
    });
    assert.ok(tokens.rules > 0);
    assert.equal(tokens.bg, '#000');
    assert.equal(tokens.body, 'rgb(0, 0, 0)');

    await page.locator('#version', { hasText: 'v0.3.41' }).waitFor({ state: 'attached' });
    await page.clock.runFor(3000);
    await page.locator('#figure').evaluate((img) => img.decode());
    const path = join(ARTIFACTS, `splash-${scheme}.png`);
    await page.screenshot({ path, animations: 'disabled' });
    assert.ok(statSync(path).size > 10000, path);
    noScriptErrors(page);
    await page.context().close();
  }
});
