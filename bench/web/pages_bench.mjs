// The dashboard as a browser meets it, against the real daemon with 100
// jobs (each run once):
//   - cold load of /dashboard/ in a fresh browser context (nothing cached)
//     until the 100 job cards are drawn, from the navigation's start;
//   - the embedded file route under wrk: p99 latency at 8 connections and
//     requests per second, for the page, the style sheet and the icon.
// With more than two cores the daemon is pinned to two (the CI machine's
// size) and wrk to a third.
import { execFileSync } from 'node:child_process';
import { availableParallelism } from 'node:os';
import { Daemon, launchBrowser } from '../../internal/web/test/harness.mjs';

const JOBS = 100;
const LOADS = 30;
const pin = availableParallelism() > 2;

function percentile(samples, q) {
  const s = [...samples].sort((a, b) => a - b);
  return s[Math.floor(q * (s.length - 1))];
}

const d = await Daemon.start({ wrap: pin ? ['taskset', '-c', '0,1'] : [] });
try {
  const ids = [];
  for (let i = 0; i < JOBS; i++) {
    const job = await d.createJob({ name: `job-${String(i).padStart(3, '0')}`,
      description: `Benchmark job number ${i}`, command: 'true', schedule_type: 'interval',
      schedule_config: { seconds: 3600 + i } });
    ids.push(job.id);
  }
  for (const id of ids) await d.api('POST', `/api/jobs/${id}/trigger`);
  for (const id of ids) await d.waitRun(id, ['success', 'failed']);

  const browser = await launchBrowser();
  const times = [];
  for (let i = 0; i < LOADS; i++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    // Records the moment the list holds every card, in the page's own clock
    // (milliseconds since the navigation started).
    await page.addInitScript((n) => {
      new MutationObserver((_, observer) => {
        const list = document.getElementById('job-list');
        if (list && list.querySelectorAll('.job-card').length === n) {
          window.__drawnAt = performance.now();
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    }, JOBS);
    await page.goto(d.base + '/dashboard/');
    await page.waitForFunction(() => window.__drawnAt !== undefined);
    times.push(await page.evaluate(() => window.__drawnAt));
    await context.close();
  }
  await browser.close();
  console.log(`cold load of /dashboard/ with ${JOBS} jobs to the job cards drawn, ${LOADS} loads: ` +
    `p50 ${percentile(times, 0.5).toFixed(0)} ms, p95 ${percentile(times, 0.95).toFixed(0)} ms, ` +
    `max ${percentile(times, 1).toFixed(0)} ms (goal < 300 ms)`);

  // /api/health answers from the route table without a file: the server's
  // own floor, for comparison.
  for (const path of ['/dashboard/', '/tokens.css', '/dashboard/favicon.png', '/api/health']) {
    const wrk = (connections, latency) => execFileSync(pin ? 'taskset' : 'wrk',
      [...(pin ? ['-c', '2', 'wrk'] : []), '-t1', `-c${connections}`, '-d5s',
        ...(latency ? ['--latency'] : []), d.base + path], { encoding: 'utf8' });
    const out = wrk(8, true);
    const p99 = (out.match(/^\s+99%\s+(\S+)/m) || [])[1] || '?';
    const rps = (out.match(/Requests\/sec:\s+(\S+)/) || [])[1] || '?';
    console.log(`GET ${path.padEnd(24)} p99 ${p99} at 8 connections (goal < 0.2 ms); ${rps} req/s`);
  }
} finally {
  await d.stop();
}
