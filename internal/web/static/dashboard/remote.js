// The machine context switcher and the remote-control view: watching and
// driving the jobs of another machine of the organisation.
//
// The other machine is never contacted directly. The page posts a typed
// action for an explicit organisation and runner to the hosted back end,
// that machine's daemon claims it on its own outbound poll, and the page
// follows the action on the back end until it has a final state.
//
// The account panel hands the organisation's machines over after every
// refresh (VellicorRemote.setMachines); the dashboard asks `active` whether
// its local view is hidden. Everything here runs after the dashboard's main
// script, whose `el`, `pill`, `showDialog`, `confirmAction`, `loadAll`,
// `formatTime` and `runLevel` it uses; every text from the back end is
// inserted as text.
(function () {
  'use strict';

  // The hosted back end, the same service the daemon's cloud link talks to.
  const BACKEND_URL = 'https://api.vellicor.app';

  const REMOTE_REFRESH_MS = 15000;
  const POLL_INTERVAL_MS = 900;
  const POLL_LIMIT_MS = 45000;
  const HISTORY_LIMIT = 25;
  const RUN_HISTORY_LIMIT = 50;
  const LIST_BUCKET_MS = 5000;
  const JOB_BUCKET_MS = 10000;
  // The back end expires an unclaimed action by then.
  const PENDING_MAX_AGE_MS = 600000;
  const ONLINE_MS = 600000;
  const SERVICE_LIFECYCLE_VERBS = ['start_job', 'stop_job', 'restart_job'];
  const CONTEXT_KEY = 'vl-control-context';
  const PENDING_KEY = 'vl-pending-remote-actions';

  const VERBS = {
    trigger_job: { label: 'Run now', phrase: 'Run' },
    kill_job: { label: 'Stop current run', phrase: 'Stop the current run of', disruptive: true },
    enable_job: { label: 'Enable schedule', phrase: 'Enable the schedule for' },
    disable_job: { label: 'Disable schedule', phrase: 'Disable the schedule for', disruptive: true },
    start_job: { label: 'Start service', phrase: 'Start the service' },
    stop_job: {
      label: 'Stop service', phrase: 'Stop the service (disables supervision, then terminates)', disruptive: true,
    },
    restart_job: {
      label: 'Restart service', phrase: 'Restart the service (atomic stop then start, no duplicate)', disruptive: true,
    },
  };
  const SERVICE_VERBS = ['start_job', 'stop_job', 'restart_job'];
  const TASK_VERBS = ['trigger_job', 'kill_job', 'enable_job', 'disable_job'];
  const OPEN_STATES = ['queued', 'running'];

  const remote = {
    org: { id: '', slug: '' },
    machines: [],
    // {kind: "local"} or {kind: "remote", orgId, runnerId, name}.
    context: { kind: 'local' },
    timer: null,
    busy: false,
    again: false,
    // {runnerId, jobs, runs, history, at, name} of the last good load.
    last: null,
    inFlight: new Set(),
    optionsKey: '',
  };

  const $ = (id) => document.getElementById(id);
  const isRemote = () => remote.context.kind === 'remote';
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const quoted = (text) => '"' + text + '"';
  const messageOf = (err) => (err && err.message ? err.message : String(err));
  const findMachine = (id) => remote.machines.find((m) => m && m.id === id) || null;
  const seg = (text) => encodeURIComponent(String(text));

  // ---- Storage ------------------------------------------------------------------

  function readStorage(key) {
    try {
      return localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function writeStorage(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch (e) {
      // Refused (private window): it lasts this page.
    }
  }

  function savedContext() {
    const text = readStorage(CONTEXT_KEY);
    if (!text || text === 'local') return null;
    try {
      const value = JSON.parse(text);
      return value && typeof value.runnerId === 'string' ? value : null;
    } catch (e) {
      return null;
    }
  }

  function readPending() {
    try {
      const list = JSON.parse(readStorage(PENDING_KEY) || '[]');
      return Array.isArray(list) ? list.filter((p) => p && typeof p === 'object') : [];
    } catch (e) {
      return [];
    }
  }

  const writePending = (list) => writeStorage(PENDING_KEY, JSON.stringify(list));

  function addPending(entry) {
    writePending([...readPending().filter((p) => p.actionId !== entry.actionId), entry]);
  }

  function removePending(actionId) {
    const list = readPending();
    const kept = list.filter((p) => p.actionId !== actionId);
    if (kept.length !== list.length) writePending(kept);
  }

  const fresh = (p, now) => Number.isFinite(p.startedAt) && now - p.startedAt <= PENDING_MAX_AGE_MS;

  // ---- Machines -----------------------------------------------------------------

  function isOnline(machine) {
    const t = machine && machine.last_seen_at ? new Date(machine.last_seen_at).getTime() : NaN;
    return Number.isFinite(t) && Date.now() - t < ONLINE_MS;
  }

  const lastSeen = (machine) =>
    (machine && machine.last_seen_at && !Number.isNaN(new Date(machine.last_seen_at).getTime())
      ? formatTime(machine.last_seen_at) : 'never');

  // Whether a lifecycle verb may be beyond the agent: no version, one we
  // cannot read, or one before 0.3.0.
  function agentTooOld(version) {
    const m = /^v?(\d+)\.(\d+)\.(\d+)(?:[-+].*)?$/.exec(String(version || '').trim());
    if (!m) return true;
    return Number(m[1]) === 0 && Number(m[2]) < 3;
  }

  // ---- Back-end calls ---------------------------------------------------------------

  // The signed-in user's session token; the account panel's `authToken`
  // when it is there.
  async function sessionToken() {
    if (typeof window.authToken === 'function') return window.authToken();
    const res = await fetch('/api/auth/token', { headers: { Accept: 'application/json' } });
    if (!res.ok) throw new Error('not signed in');
    const body = await res.json().catch(() => null);
    if (!body || !body.jwt) throw new Error('no token');
    return body.jwt;
  }

  async function relayFetch(path, { method = 'GET', body } = {}) {
    const headers = { Authorization: 'Bearer ' + (await sessionToken()) };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch(BACKEND_URL + path, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let data = null;
    if (text) {
      try {
        data = JSON.parse(text);
      } catch (e) {
        data = text;
      }
    }
    if (!res.ok) {
      const why = data && typeof data === 'object' ? data.detail || data.message : null;
      const err = new Error(why ? String(why) : text || 'HTTP ' + res.status);
      err.status = res.status;
      throw err;
    }
    return data;
  }

  const actionsPath = (target) =>
    '/api/organizations/' + seg(target.orgId) + '/machines/' + seg(target.runnerId) + '/actions';

  async function createAction(target, type, payload, key) {
    const answer = await relayFetch(actionsPath(target), {
      method: 'POST', body: { action_type: type, payload, idempotency_key: key },
    });
    if (!answer || typeof answer !== 'object' || !answer.id) throw new Error('the back end returned no action id');
    return answer.id;
  }

  async function readAction(target, id) {
    const answer = await relayFetch(actionsPath(target) + '/' + seg(id));
    return answer && typeof answer === 'object' ? answer : { status: 'unknown' };
  }

  // Follows an action until it is final or 45 s have passed, and returns
  // the last state read. A failed read leaves the pending entry for later.
  async function pollActionToTerminal(target, id) {
    const deadline = Date.now() + POLL_LIMIT_MS;
    let action = await readAction(target, id);
    while (OPEN_STATES.includes(action.status) && Date.now() < deadline) {
      await sleep(POLL_INTERVAL_MS);
      action = await readAction(target, id);
    }
    removePending(id);
    return action;
  }

  // What a final (or last known) state means, in words.
  function relayTerminalMessage(machine, label, action) {
    const where = label + ' on ' + machine;
    const error = action.error && typeof action.error === 'object' ? action.error : {};
    const detail = error.detail || error.message;
    const code = error.code;
    switch (action.status) {
      case 'succeeded': return '\u2713 ' + where + ' \u2014 done.';
      case 'offline': return machine + ' is offline. ' + quoted(label) + ' was recorded for audit but not run.';
      case 'unsupported_capability':
        return machine + "'s Vellicor agent is too old for that action. Update it to v0.3.0 or newer, then retry.";
      case 'timed_out':
        return machine + ' accepted ' + quoted(label) +
          ' but did not report a result in time. It may still be running \u2014 check the machine.';
      case 'expired': return 'The request for ' + where + ' expired before ' + machine + ' claimed it.';
      case 'cancelled': return 'The request for ' + where + ' was cancelled before ' + machine + ' claimed it.';
      case 'failed':
        switch (code) {
          case 'unsupported_action':
            return machine + "'s Vellicor agent is too old for that action. Update it to v0.3.0 or newer, then retry.";
          case 'ownership_unverified':
            return 'Ownership of ' + quoted(label) + ' on ' + machine +
              ' could not be verified. Nothing was started or stopped. See the orphaned-run recovery note.';
          case 'not_running': return quoted(label) + ' was not running on ' + machine + '.';
          case 'invalid_job_kind':
            return quoted(label) + ' on ' + machine + ' is not that kind of job (task vs service).';
          default: return detail ? where + ' failed: ' + detail : where + ' failed.';
        }
      default: return where + ': ' + action.status + '.';
    }
  }

  // ---- Switcher -------------------------------------------------------------------

  function populateContextSelect() {
    const bar = $('context-bar');
    if (!bar) return;
    bar.hidden = remote.machines.length === 0;
    if (bar.hidden) return;
    const machines = remote.org.slug
      ? [...remote.machines].sort((a, b) => String(a.name ?? '').localeCompare(String(b.name ?? '')))
      : [];
    const choices = [['local', 'This computer'], ...machines.map((m) => ['remote:' + m.id,
      remote.org.slug + ' \u2192 ' + m.name + (isOnline(m) ? ' (online)' : ' (offline)')])];
    // Rebuilt only when it changed, so a list the user holds open stays open.
    const key = JSON.stringify(choices);
    let select = $('context-select');
    if (!select || key !== remote.optionsKey) {
      remote.optionsKey = key;
      select = el('select', { id: 'context-select', onchange: (e) => onContextChange(e.target.value) },
        choices.map(([value, text]) => el('option', { value, text })));
      bar.replaceChildren(el('label', { class: 'context-label' }, 'Controlling ', select),
        el('span', { id: 'context-detail', class: 'context-detail' }));
    }
    const saved = savedContext();
    const has = (id) => choices.some(([value]) => value === 'remote:' + id);
    let wanted = 'local';
    if (isRemote() && has(remote.context.runnerId)) wanted = 'remote:' + remote.context.runnerId;
    else if (!isRemote() && saved && has(saved.runnerId)) wanted = 'remote:' + saved.runnerId;
    select.value = wanted;
    updateDetail();
    if (!isRemote() && wanted !== 'local') onContextChange(wanted);
  }

  function updateDetail() {
    const detail = $('context-detail');
    if (!detail) return;
    if (!isRemote()) {
      detail.textContent = 'loopback API \u00B7 127.0.0.1 only';
      return;
    }
    const m = findMachine(remote.context.runnerId);
    detail.textContent = !m ? 'machine not found in this organization'
      : (isOnline(m) ? 'online' : 'offline') + ' \u00B7 last seen ' + lastSeen(m) +
        (m.agent_version ? ' \u00B7 agent ' + m.agent_version : ' \u00B7 agent version unknown') +
        ' \u00B7 via hosted relay';
  }

  // `remember` false shows the view without making it the saved choice.
  function onContextChange(value, remember = true) {
    clearTimeout(remote.timer);
    remote.timer = null;
    const view = $('remote-view');
    if (!String(value).startsWith('remote:')) {
      remote.context = { kind: 'local' };
      if (remember) writeStorage(CONTEXT_KEY, 'local');
      view.hidden = true;
      view.replaceChildren();
      $('local-view').hidden = false;
      const select = $('context-select');
      if (select) select.value = 'local';
      updateDetail();
      loadAll();
      return;
    }
    const runnerId = String(value).slice('remote:'.length);
    const machine = findMachine(runnerId);
    remote.context = { kind: 'remote', orgId: remote.org.id, runnerId, name: machine ? String(machine.name ?? '') : '' };
    writeStorage(CONTEXT_KEY, JSON.stringify({ orgId: remote.org.id, runnerId }));
    remote.last = null;
    $('local-view').hidden = true;
    view.hidden = false;
    updateDetail();
    loadRemote();
  }

  // ---- Remote view --------------------------------------------------------------------

  function banner(cls, ...children) {
    return el('div', { class: 'banner ' + cls, role: 'alert' }, children);
  }

  async function loadRemote() {
    if (!isRemote()) return;
    if (remote.busy) {
      remote.again = true;
      return;
    }
    clearTimeout(remote.timer);
    remote.timer = null;
    const target = { ...remote.context };
    const view = $('remote-view');
    if (!findMachine(target.runnerId)) {
      view.replaceChildren(banner('remote-error',
        el('span', { text: 'Machine no longer registered for ' + (remote.org.slug || 'this organization') }),
        el('button', { class: 'btn', type: 'button', text: 'Back to This computer', onclick: () => onContextChange('local') })));
      return;
    }
    const name = target.name;
    const earlier = remote.last && remote.last.runnerId === target.runnerId ? remote.last : null;
    if (!earlier) {
      view.replaceChildren(el('p', { class: 'loading', text: 'Loading ' + name + ' over the hosted relay\u2026' }));
    }
    remote.busy = true;
    remote.again = false;
    let jobs = null;
    let runs = [];
    let history = [];
    let stale = '';
    try {
      const bucket = Math.floor(Date.now() / LIST_BUCKET_MS);
      const listed = await pollActionToTerminal(target,
        await createAction(target, 'list_jobs', {}, target.runnerId + ':list_jobs:' + bucket));
      if (listed.status === 'succeeded') jobs = Array.isArray(listed.result) ? listed.result : [];
      else stale = relayTerminalMessage(name, 'job list', listed);
      if (jobs) {
        const ran = await pollActionToTerminal(target, await createAction(target, 'list_runs',
          { limit: RUN_HISTORY_LIMIT }, target.runnerId + ':list_runs:' + bucket));
        if (ran.status === 'succeeded' && Array.isArray(ran.result)) runs = ran.result;
      }
    } catch (err) {
      stale = messageOf(err);
    }
    try {
      const answer = await relayFetch(actionsPath(target) + '?limit=' + HISTORY_LIMIT);
      history = Array.isArray(answer) ? answer : [];
    } catch (err) {
      history = err && err.status === 403 ? 'forbidden' : [];
    }
    remote.busy = false;
    // The user moved on while this load ran: its answers are not theirs.
    if (!isRemote() || remote.context.runnerId !== target.runnerId) {
      if (isRemote()) loadRemote();
      return;
    }
    if (jobs) {
      remote.last = { runnerId: target.runnerId, jobs, runs, history, at: Date.now(), name };
      renderRemote(remote.last, '');
    } else if (earlier) {
      renderRemote(earlier, stale || 'Could not refresh from the machine.');
    } else {
      view.replaceChildren(banner('remote-error',
        el('span', { text: 'Could not reach ' + name + ' through the relay: ' + (stale || 'unknown error') }),
        el('button', { class: 'btn', type: 'button', text: 'Retry', onclick: () => loadRemote() })));
    }
    if (remote.again) loadRemote();
    else remote.timer = setTimeout(loadRemote, REMOTE_REFRESH_MS);
  }

  function renderRemote(data, stale) {
    const machine = findMachine(data.runnerId);
    const version = machine && machine.agent_version ? String(machine.agent_version) : '';
    const online = isOnline(machine);
    const now = Date.now();
    const pending = readPending().filter((p) => p.runnerId === data.runnerId && fresh(p, now));
    const runsByJob = new Map();
    for (const run of Array.isArray(data.runs) ? data.runs : []) {
      if (!run || typeof run !== 'object') continue;
      if (!runsByJob.has(run.job_id)) runsByJob.set(run.job_id, []);
      runsByJob.get(run.job_id).push(run);
    }
    const jobs = data.jobs.filter((j) => j && typeof j === 'object');
    const parts = [
      el('div', { class: 'view-head' },
        el('h1', { text: data.name }),
        pill(online ? 'good' : 'neutral', online ? 'online' : 'offline'),
        pill('info', 'via hosted relay')),
      el('p', { class: 'refreshed', text: 'Organization: ' + (remote.org.slug || '') + ' \u00B7 Last seen: ' +
        lastSeen(machine) + ' \u00B7 Agent: ' + (version || 'unknown') + ' \u00B7 Auto-refreshes every ' +
        REMOTE_REFRESH_MS / 1000 + 's' }),
      agentTooOld(version) ? banner('remote-info', el('span', {
        text: (version ? "This machine's agent (" + version + ')' : "This machine's agent reports no version and") +
          ' may not support Start / Stop / Restart service; update it to v0.3.0 or newer. ' +
          'Task controls (Run / Stop run / Enable / Disable) work on any agent.',
      })) : null,
      stale ? banner('remote-stale', el('span', {
        text: 'Showing data last fetched ' + formatTime(new Date(data.at).toISOString()) +
          '. Latest refresh failed: ' + stale,
      })) : null,
      el('div', { class: 'remote-jobs' }, jobs.length === 0
        ? el('p', { class: 'empty', text: 'No jobs registered on this machine.' })
        : jobs.map((job) => renderRemoteJob(data.runnerId, job, runsByJob.get(job.id) || [],
          pending.filter((p) => p.jobId === job.id)))),
      el('hr', { class: 'divider' }),
      el('h3', { class: 'section', text: 'Recent actions on this machine' }),
      renderHistory(data.history)];
    $('remote-view').replaceChildren(...parts.filter(Boolean));
  }

  function remoteLevel(job, runs, service) {
    if (runs.some((r) => r.status === 'orphaned')) return ['bad', 'Ownership unknown'];
    if (job.enabled === false) return ['disabled', service ? 'Supervision off' : 'Schedule disabled'];
    if (runs.some((r) => r.status === 'running')) return ['running', 'Running'];
    const last = runs.find((r) => r.status !== 'running');
    return last ? [runLevel(last.status), String(last.status)] : ['neutral', 'No runs'];
  }

  function renderRemoteJob(runnerId, job, runs, pending) {
    const service = job.kind === 'service';
    const [level, label] = remoteLevel(job, runs, service);
    const finished = runs.find((r) => r.status !== 'running') || runs[0];
    const fact = (k, v) => el('div', { class: 'cell' }, el('span', { class: 'k', text: k }), el('span', { text: v }));
    const enabled = job.enabled === false ? 'Disabled' : 'Enabled';
    const grace = job.stop_grace_seconds === undefined || job.stop_grace_seconds === null
      ? '10s' : job.stop_grace_seconds + 's';
    const orphaned = runs.some((r) => r.status === 'orphaned');
    const button = (verb) => {
      const busy = remote.inFlight.has(runnerId + ':' + job.id + ':' + verb);
      const danger = VERBS[verb].disruptive ? ' btn-danger' : '';
      return el('button', {
        class: 'btn' + danger, type: 'button', text: VERBS[verb].label, disabled: busy,
        'data-verb': verb, 'data-runner': runnerId, 'data-job': job.id,
      });
    };
    let controls;
    if (orphaned) {
      controls = el('p', { class: 'note', text: 'Run, Stop and Restart are blocked for this job until its orphaned ' +
        'run is cleared on the machine itself; there is no remote clear.' });
    } else if (service) {
      controls = [el('div', { class: 'actions' }, SERVICE_VERBS.map(button)),
        el('p', { class: 'note', text: 'Stop service disables supervision and terminates the process. ' +
          'Restart never leaves a duplicate instance.' })];
    } else {
      controls = [el('div', { class: 'actions' }, TASK_VERBS.map(button)),
        el('p', { class: 'note', text: 'Disabling the schedule does not stop a run already in progress; ' +
          '"Stop current run" stops the process but leaves the schedule unchanged.' })];
    }
    return el('div', { class: 'job-card remote-job ' + level, 'data-job-id': job.id },
      el('div', { class: 'remote-job-head' },
        el('span', { class: 'job-name', text: job.name }), pill(level, label),
        service ? pill('info', 'service') : pill('neutral', 'task')),
      el('div', { class: 'cells' },
        fact('Type', service ? 'Service (supervised)' : 'Task'),
        fact(service ? 'Supervision' : 'Schedule', enabled),
        service ? [fact('Restart policy', job.restart_policy || 'never'), fact('Stop grace', grace)]
          : fact('Schedule type', job.schedule_type || 'manual'),
        fact('Latest result', finished ? String(finished.status) : '\u2014')),
      pending.map((p) => el('p', { class: 'remote-pending', text: 'Pending: ' + p.verb + ' requested ' +
        formatTime(new Date(p.startedAt).toISOString()) + ' \u2014 not yet complete.' })),
      controls);
  }

  function historyLevel(status) {
    if (status === 'succeeded') return 'good';
    if (status === 'failed' || status === 'unsupported_capability') return 'bad';
    if (['offline', 'timed_out', 'cancelled', 'expired'].includes(status)) return 'warn';
    return 'info';
  }

  function renderHistory(history) {
    if (history === 'forbidden') {
      return el('p', { class: 'note', text: "You do not have permission to view this machine's action history." });
    }
    const rows = (Array.isArray(history) ? history : []).filter((a) => a && typeof a === 'object');
    if (rows.length === 0) return el('p', { class: 'empty', text: 'No actions recorded yet.' });
    return el('div', { class: 'table-wrap' }, el('table', { class: 'runs remote-history' },
      el('thead', null, el('tr', null, ['Action', 'Job', 'Status', 'Requested by', 'When'].map((h) => el('th', { text: h })))),
      el('tbody', null, rows.map((a) => {
        const payload = a.payload && typeof a.payload === 'object' ? a.payload : {};
        const job = payload.job_id || payload.job;
        return el('tr', null,
          el('td', { text: a.action_type ?? '' }),
          el('td', { text: job ? String(job).slice(0, 12) : '\u2014' }),
          el('td', null, pill(historyLevel(a.status), String(a.status ?? ''))),
          el('td', { text: a.created_by_clerk_user_id || '\u2014' }),
          el('td', { text: formatTime(a.created_at) }));
      }))));
  }

  // ---- Job buttons ----------------------------------------------------------------------

  async function runRemoteJobAction(verb, runnerId, jobId) {
    const stale = () => !isRemote() || remote.context.runnerId !== runnerId;
    if (stale()) {
      showDialog('The selected machine changed. Reopen the control and try again.', { title: 'Stale selection' });
      return;
    }
    const key = runnerId + ':' + jobId + ':' + verb;
    if (remote.inFlight.has(key)) return;
    const target = { ...remote.context };
    const machineName = target.name;
    const job = (remote.last && remote.last.jobs.find((j) => j && j.id === jobId)) || null;
    const jobName = job && job.name ? String(job.name) : jobId;
    const { label, phrase, disruptive } = VERBS[verb];
    if (disruptive && !(await confirmAction(phrase + ' ' + quoted(jobName) + ' on ' + machineName + '?', {
      title: label + ' \u2014 ' + machineName, confirmLabel: label, level: 'error',
    }))) return;
    const machine = findMachine(runnerId);
    const version = machine && machine.agent_version ? String(machine.agent_version) : '';
    if (SERVICE_LIFECYCLE_VERBS.includes(verb) && agentTooOld(version) && !(await confirmAction(
      machineName + "'s agent" + (version ? ' (' + version + ')' : '') + ' may not support ' + quoted(verb) + '. ' +
      "If it doesn't, the machine will report " + quoted('agent upgrade required') +
      ' and nothing will change. Send it anyway?', { title: 'Agent may be too old', confirmLabel: 'Send anyway' }))) return;
    // A second click may have gone through while the dialogs were open.
    if (remote.inFlight.has(key)) return;

    remote.inFlight.add(key);
    for (const b of document.querySelectorAll('#remote-view button[data-verb]')) {
      if (b.dataset.runner === runnerId && b.dataset.job === jobId) b.disabled = true;
    }
    let actionId;
    try {
      actionId = await createAction(target, verb, { job_id: jobId },
        key + ':' + Math.floor(Date.now() / JOB_BUCKET_MS));
    } catch (err) {
      remote.inFlight.delete(key);
      showDialog('Could not queue ' + quoted(verb) + ' for ' + quoted(jobName) + ' on ' + machineName + ': ' +
        messageOf(err), { title: 'Request failed' });
      loadRemote();
      return;
    }
    addPending({
      orgId: target.orgId, runnerId, machineName, jobId, jobLabel: jobName, verb: label, actionId,
      startedAt: Date.now(),
    });
    loadRemote();
    let action;
    try {
      action = await pollActionToTerminal(target, actionId);
    } catch (err) {
      remote.inFlight.delete(key);
      showDialog('Lost track of ' + quoted(verb) + ' for ' + quoted(jobName) + ' on ' + machineName + ': ' +
        messageOf(err) + '. Check ' + quoted('Recent actions') + ' below.', { title: 'Result unknown' });
      loadRemote();
      return;
    }
    remote.inFlight.delete(key);
    const level = action.status === 'succeeded' ? 'good' : action.status === 'offline' ? 'warn' : 'error';
    showDialog(relayTerminalMessage(machineName, jobName, action), { title: label + ' \u2014 ' + machineName, level });
    loadRemote();
  }

  // Pending actions of an earlier page: followed again in the background
  // unless the back end has expired them by now.
  function resumePendingActions() {
    const now = Date.now();
    const list = readPending();
    const kept = list.filter((p) => fresh(p, now));
    if (kept.length !== list.length) writePending(kept);
    for (const p of kept) {
      pollActionToTerminal({ orgId: p.orgId, runnerId: p.runnerId }, p.actionId)
        .then(() => {
          if (isRemote() && remote.context.runnerId === p.runnerId) loadRemote();
        })
        .catch(() => {});
    }
  }

  document.addEventListener('click', (e) => {
    const b = e.target.closest && e.target.closest('#remote-view button[data-verb]');
    if (b && VERBS[b.dataset.verb]) runRemoteJobAction(b.dataset.verb, b.dataset.runner, b.dataset.job);
  });
  // After the dashboard's own boot, which the main script runs at its end.
  document.addEventListener('DOMContentLoaded', resumePendingActions);

  window.VellicorRemote = {
    active: isRemote,
    // The organisation's machines ({id, name, last_seen_at, agent_version})
    // and the organisation ({orgId, orgSlug}), after every organisation
    // refresh; an empty list (signed out, no organisation) hides the switcher.
    setMachines(machines, org = {}) {
      remote.machines = Array.isArray(machines) ? machines.filter((m) => m && typeof m === 'object' && m.id) : [];
      const o = org && typeof org === 'object' ? org : {};
      remote.org = { id: String(o.orgId || o.id || ''), slug: String(o.orgSlug || o.slug || '') };
      // Signed out, or no machine left: another machine's jobs and buttons
      // must not stay on screen as if they could still be driven. The saved
      // choice stays, so that signing in again brings that machine back.
      if (remote.machines.length === 0 && isRemote()) onContextChange('local', false);
      populateContextSelect();
    },
    reload: loadRemote,
  };
})();
