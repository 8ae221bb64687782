// Request fixtures for the dashboard's account side: the daemon's
// Clerk-backed sign-in routes and the product's back end, answered inside
// the browser. The daemon itself is the test build, pointed at a loopback
// stand-in that refuses every cloud call, so nothing leaves the machine.
import { createServer } from 'node:http';
import { before, after } from 'node:test';
import { launchBrowser, startDaemon } from './harness.mjs';

// A loopback server answering 503 to everything: the back end and Clerk as
// the daemon sees them.
export async function startRefusingServer() {
  const server = createServer((req, res) => {
    req.resume();
    res.writeHead(503, { 'Content-Type': 'application/json' });
    res.end('{"detail":"unavailable"}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return { url, close: () => new Promise((resolve) => server.close(resolve)) };
}

// One browser and one refusing cloud for a whole test file; their fields
// are set once the file's tests start.
export function sharedBrowserAndCloud() {
  const shared = { browser: null, cloud: null };
  before(async () => {
    shared.browser = await launchBrowser();
    shared.cloud = await startRefusingServer();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.cloud?.close();
  });
  return shared;
}

// A release signing key, so that the test daemon is a signed build whose
// checks run (and fail: the checker refuses the loopback release host).
export const RELEASE_KEY = '8e42c836a8ee30aba127c33b9f437e400dc3d8f2cf49b25487649d8873b6a848';

// The test daemon with every outside service on `cloudURL`, and update
// checks off unless asked for (the switch reads false). `signed: false`
// names no release key: a build that cannot install updates.
export async function startTestDaemon(t, cloudURL, { signed = true } = {}) {
  return startDaemon(t, {
    test: true,
    env: {
      VELLICOR_TEST_BACKEND_URL: cloudURL,
      VELLICOR_TEST_CLERK_URL: cloudURL,
      VELLICOR_TEST_UPDATE_BASE_URL: cloudURL,
      VELLICOR_TEST_UPDATE_PUBLIC_KEY: signed ? RELEASE_KEY : '',
      VELLICOR_CHECK_FOR_UPDATES: '0',
    },
  });
}

const json = (route, status, body) => route.fulfill({
  status,
  contentType: 'application/json',
  headers: { 'Access-Control-Allow-Origin': '*' },
  body: body === undefined ? '' : JSON.stringify(body),
});

// Answers GET /api/auth with `auth.state` (changeable by the test) and
// GET /api/auth/token with a fixed session token.
export async function fakeAuth(page, d, auth) {
  await page.route(d.base + '/api/auth', (route) => json(route, 200, auth.state));
  await page.route(d.base + '/api/auth/token', (route) => (auth.state.signed_in
    ? json(route, 200, { jwt: 'jwt-1' })
    : json(route, 401, { error: 'not signed in' })));
}

// The back end: `answers` maps "METHOD /path" to [status, body] or to a
// function of the recorded call. Every call is recorded with its method,
// path, body and Authorization header; anything unlisted answers 404.
export async function fakeBackend(page, d, answers) {
  const calls = [];
  await page.route((url) => url.origin !== d.base, async (route) => {
    const req = route.request();
    if (req.method() === 'OPTIONS') {
      return route.fulfill({ status: 204, headers: {
        'Access-Control-Allow-Origin': '*',
        'Access-Control-Allow-Methods': 'GET, POST, PATCH',
        'Access-Control-Allow-Headers': 'Authorization, Content-Type',
      } });
    }
    const url = new URL(req.url());
    const call = {
      method: req.method(),
      path: url.pathname,
      body: req.postData(),
      authorization: await req.headerValue('authorization'),
    };
    calls.push(call);
    const answer = answers[`${call.method} ${call.path}`];
    const [status, body] = typeof answer === 'function' ? answer(call) : answer || [404, { detail: 'no route' }];
    return json(route, status, body);
  });
  return calls;
}

// A time `minutes` ago, as the back end writes it.
export const minutesAgo = (minutes, now = Date.now()) => new Date(now - minutes * 60000).toISOString();
