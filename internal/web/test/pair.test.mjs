// The phone pairing page in a real browser on a fake clock: it asks for the
// session's result one request at a time, and stops once it is claimed. The
// pairing routes are request fixtures that answer when the test says.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, noScriptErrors, openPage, startDaemon, test } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const SESSION = { id: 's1', machine_name: 'Mac', secret: 'x', pairing_url: 'https://p/1', expires_at: 'e' };

test('polls wait for the previous answer and stop at "claimed"', async (t) => {
  const d = await startDaemon(t);
  const page = await openPage(browser, d);
  await page.clock.install();
  await page.route(d.base + '/api/runner/pair/start', (route) => route.fulfill({
    status: 201, contentType: 'application/json', body: JSON.stringify(SESSION) }));
  // Each poll is held until the test answers it.
  const held = [];
  let polls = 0;
  await page.route(d.base + '/api/runner/pair/result', (route) => {
    polls++;
    held.push(route);
  });
  const answer = (body) => held.shift().fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  const until = async (ready) => {
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline && !ready()) await new Promise((r) => setTimeout(r, 50));
    assert.ok(ready());
  };

  await page.goto(d.base + '/pair');
  await page.getByText('Waiting for iPhone…').waitFor();
  await page.clock.runFor(2000);
  await until(() => polls === 1);
  // A slow back end: ten more seconds pass with the first poll unanswered.
  await page.clock.runFor(10000);
  assert.equal(polls, 1);
  await answer({ status: 'pending' });
  await page.clock.runFor(2000);
  await until(() => polls === 2);
  await answer({ status: 'claimed', org_slug: 'acme' });
  await page.getByText('You can close this window.').waitFor();
  assert.equal(await page.locator('.ok').textContent(), 'acme');
  await page.clock.runFor(10000);
  assert.equal(polls, 2);
  noScriptErrors(page);
});
