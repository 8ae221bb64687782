// The dashboard's account side: sign-in through the daemon, the signed-in
// user's organisation (shared jobs, machines, inbox address) read from the
// product's back end, and this machine's runner registrations.
//
// Loaded after the page's main script, whose helpers it uses ($, el, pill,
// state, getOptional, showDialog, formatTime, parseTime, refreshNewJobForm,
// ADMIN_URL). Other scripts reach it through window.VellicorAccount; every
// organisation refresh reaches VellicorRemote.setMachines and the document
// event "vellicor:team" ({detail: {org, machines}}; org null once signed
// out).
//
// The page never talks to Clerk: the daemon signs in and hands out the
// user's short-lived session token, which the back-end calls carry.
(function () {
  'use strict';

  // The product's cloud back end: the service the daemon's cloud link uses.
  const BACKEND_URL = 'https://api.vellicor.app';
  const ONLINE_WITHIN_MS = 10 * 60 * 1000;

  const account = {
    // Bumped on every read of the sign-in state, so that an answer for an
    // earlier state (signed out meanwhile) is dropped.
    generation: 0,
    org: { id: '', slug: '', role: '' },
    machines: [],
    teamLoading: false,
  };

  const errorText = (err) => (err && err.message ? err.message : String(err));

  // Replaces a node's children the way el() takes them: nested lists
  // flattened, null and false left out.
  const fill = (node, ...children) =>
    node.replaceChildren(...children.flat(Infinity).filter((c) => c !== null && c !== undefined && c !== false));

  // ---- Requests -------------------------------------------------------------

  // The signed-in user's session token, from the daemon.
  async function authToken() {
    const res = await fetch('/api/auth/token', { headers: { Accept: 'application/json' } });
    if (!res.ok) throw new Error('not signed in');
    const answer = await res.json().catch(() => null);
    if (!answer || typeof answer.jwt !== 'string' || !answer.jwt) throw new Error('no token');
    return answer.jwt;
  }

  // A call to the back end as the signed-in user.
  async function backendFetch(path, { method = 'GET', body, token } = {}) {
    const headers = { Authorization: 'Bearer ' + (token || (await authToken())) };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    return fetch(BACKEND_URL + path, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body),
    });
  }

  function postJSON(path, body) {
    return fetch(path, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
  }

  const orgPath = (org) => '/api/organizations/' + encodeURIComponent(org.id);

  async function listOrNothing(res) {
    if (!res.ok) return [];
    const list = await res.json().catch(() => null);
    return Array.isArray(list) ? list : [];
  }

  async function fetchMachines(org) {
    const res = await backendFetch(orgPath(org) + '/machines');
    if (!res.ok) throw new Error('HTTP ' + res.status);
    return listOrNothing(res);
  }

  // Machines often keep their default names, so a registration that knows
  // its runner id is matched by it alone; only one without is matched by
  // name.
  function findMachine(machines, reg) {
    if (reg.runner_id) return machines.find((m) => m && m.id === reg.runner_id) || null;
    return machines.find((m) => m && m.name === reg.name) || null;
  }

  // ---- Sign-in form ---------------------------------------------------------------

  const form = {
    mode: 'password',
    codeSent: false,
  };

  const field = (id) => $('signin-' + id);

  function buildSignInForm() {
    const row = (id, label, input) => el('label', { id: 'signin-' + id + '-row', class: 'signin-row' }, label, input);
    $('signin-form').replaceChildren(el('form', { class: 'signin-box', novalidate: true, onsubmit: submitSignIn },
      el('h2', { text: 'Sign in to Vellicor' }),
      row('email', 'Email', el('input', { id: 'signin-email', type: 'email', autocomplete: 'username' })),
      row('password', 'Password',
        el('input', { id: 'signin-password', type: 'password', autocomplete: 'current-password' })),
      row('code', 'Verification code',
        el('input', { id: 'signin-code', type: 'text', inputmode: 'numeric', autocomplete: 'one-time-code' })),
      el('p', { id: 'signin-error', class: 'signin-error', role: 'alert', hidden: true }),
      el('div', { class: 'signin-buttons' },
        el('button', { id: 'signin-submit', class: 'btn btn-primary', type: 'submit' }),
        el('button', { id: 'signin-toggle', class: 'btn-link', type: 'button', onclick: toggleMode }),
        el('button', { class: 'btn-link', type: 'button', text: 'Cancel', onclick: closeSignInForm }))));
    setMode('password');
  }

  function showSignInError(message) {
    field('error').textContent = message;
    field('error').hidden = !message;
  }

  // Every mode starts without a code sent and with empty secrets.
  function setMode(mode) {
    form.mode = mode;
    form.codeSent = false;
    field('password').value = '';
    field('code').value = '';
    showSignInError('');
    field('password-row').hidden = mode !== 'password';
    field('code-row').hidden = true;
    field('submit').textContent = mode === 'password' ? 'Sign in' : 'Send code';
    field('toggle').textContent = mode === 'password' ? 'Email me a code instead' : 'Use a password instead';
  }

  function toggleMode() {
    setMode(form.mode === 'password' ? 'code' : 'password');
  }

  function openSignInForm() {
    setMode('password');
    $('signin-form').hidden = false;
    field('email').focus();
  }

  function closeSignInForm() {
    $('signin-form').hidden = true;
  }

  // The request body for what the form holds, or null after showing what
  // is missing.
  function signInBody() {
    const missing = (message) => {
      showSignInError(message);
      return null;
    };
    const email = field('email').value.trim();
    if (!email) return missing('Enter your email.');
    if (form.mode === 'password') {
      const password = field('password').value;
      return password ? { email, password } : missing('Enter your password.');
    }
    if (!form.codeSent) return { email };
    const code = field('code').value.trim();
    return code ? { email, code } : missing('Enter the code from your email.');
  }

  async function submitSignIn(event) {
    event.preventDefault();
    const body = signInBody();
    if (!body) return;
    const submit = field('submit');
    submit.disabled = true;
    try {
      const res = await postJSON('/api/auth/signin', body);
      const answer = (await res.json().catch(() => null)) || {};
      if (!res.ok) {
        showSignInError(answer.error ? String(answer.error) : 'Sign-in failed (' + res.status + ')');
      } else if (answer.status === 'needs_code') {
        form.codeSent = true;
        field('code-row').hidden = false;
        submit.textContent = 'Verify code';
        showSignInError('');
        field('code').focus();
      } else {
        closeSignInForm();
        await refreshAuth();
      }
    } catch (err) {
      showSignInError(errorText(err));
    } finally {
      submit.disabled = false;
    }
  }

  async function signOut() {
    const button = $('signout-btn');
    button.disabled = true;
    try {
      await fetch('/api/auth/signout', { method: 'POST' });
    } catch (err) {
      console.error('sign out:', err);
    }
    button.disabled = false;
    await refreshAuth();
  }

  // ---- Sign-in state and account ----------------------------------------------

  const parts = {};

  function hideAccountParts() {
    $('account-line').hidden = true;
    parts.team.hidden = true;
    parts.registration.hidden = true;
  }

  // Announced when an organisation was known, or `always` (an account
  // without one): a page that never knew one has nothing to take back.
  function forgetOrg(always = false) {
    const known = Boolean(account.org.slug);
    account.org = { id: '', slug: '', role: '' };
    account.machines = [];
    if (known || always) announceTeam();
  }

  // The machine context switcher (remote.js) and any other listener learn
  // of the organisation's machines; none once signed out.
  function announceTeam() {
    const org = account.org.slug ? { ...account.org } : null;
    const machines = account.machines.slice();
    const remote = window.VellicorRemote;
    if (remote && typeof remote.setMachines === 'function') {
      remote.setMachines(machines, org ? { orgId: org.id, orgSlug: org.slug } : {});
    }
    document.dispatchEvent(new CustomEvent('vellicor:team', { detail: { org, machines } }));
  }

  async function refreshAuth() {
    const generation = ++account.generation;
    const auth = await getOptional('/api/auth');
    if (generation !== account.generation) return;
    const signedIn = Boolean(auth && auth.signed_in);
    $('auth-state').textContent = signedIn ? 'Signed in as ' + (auth.email || 'account') : '';
    $('signin-btn').hidden = signedIn;
    $('signout-btn').hidden = !signedIn;
    $('account-panel').hidden = !signedIn;
    if (!signedIn) {
      forgetOrg();
      hideAccountParts();
      return;
    }
    closeSignInForm();
    await loadAccountInfo(generation);
  }

  async function loadAccountInfo(generation) {
    const line = $('account-line');
    try {
      const res = await backendFetch('/api/me');
      const me = res.ok ? await res.json() : null;
      if (generation !== account.generation) return;
      if (!res.ok) {
        line.hidden = true;
        return;
      }
      if (!me || !me.org_slug) {
        hideAccountParts();
        forgetOrg(true);
        return;
      }
      account.org = { id: String(me.org_id ?? ''), slug: String(me.org_slug), role: String(me.org_role ?? '') };
      line.textContent = account.org.slug + ' \u00B7 ' + (account.org.role || 'member');
      line.hidden = false;
      await loadTeamData();
      await loadRunnerStatus();
    } catch (err) {
      // The back end may take a minute to wake; the next refresh tries again.
      console.error('account:', err);
      if (generation === account.generation) line.hidden = true;
    }
  }

  // ---- Organisation panel ----------------------------------------------------------

  function statusLevel(status) {
    switch (status) {
      case 'succeeded': return 'good';
      case 'failed': return 'bad';
      case 'running': return 'running';
      default: return 'neutral';
    }
  }

  function isOnline(machine, now = Date.now()) {
    const seen = parseTime(machine.last_seen_at);
    return Boolean(seen) && now - seen.getTime() < ONLINE_WITHIN_MS;
  }

  function summary(value) {
    if (value === null || value === undefined) return '\u2014';
    if (Array.isArray(value)) return value.length + (value.length === 1 ? ' item' : ' items');
    return typeof value === 'object' ? JSON.stringify(value) : String(value);
  }

  const seenText = (text) => (parseTime(text) ? formatTime(text) : 'never');

  function table(cls, headings, rows, emptyText) {
    return el('div', { class: 'table-wrap' }, el('table', { class: 'runs ' + cls },
      el('thead', null, el('tr', null, headings.map((h) => el('th', { text: h })))),
      el('tbody', null, rows.length === 0
        ? el('tr', null, el('td', { colspan: headings.length, class: 'empty-row', text: emptyText }))
        : rows)));
  }

  function renderTeam(org, jobs, machines, inbox) {
    const jobRows = jobs.map((job) => el('tr', null,
      el('td', { class: 'mono', text: String(job.id ?? '').slice(0, 8) }),
      el('td', { text: job.title ?? '' }),
      el('td', null, pill(statusLevel(job.status), String(job.status ?? ''))),
      el('td', { text: job.http_method ?? '' }),
      el('td', { text: formatTime(job.created_at) })));
    const now = Date.now();
    const machineRows = machines.map((m) => {
      const online = isOnline(m, now);
      return el('tr', null,
        el('td', null, pill(online ? 'good' : 'neutral', online ? 'online' : 'offline')),
        el('td', { text: m.name ?? '' }),
        el('td', { text: seenText(m.last_seen_at) }),
        el('td', { text: summary(m.last_jobs) }),
        el('td', { text: summary(m.last_runs) }));
    });
    let inboxText = null;
    if (inbox === 'unavailable') inboxText = "Not available on this org's current plan.";
    else if (inbox) inboxText = 'Forward mail to: ' + inbox;

    fill(parts.team,
      el('h3', { class: 'team-title', text: 'Team \u2014 ' + org.slug }),
      el('h4', { class: 'section', text: 'Shared Jobs' }),
      table('team-jobs', ['ID', 'Title', 'Status', 'Method', 'Created'], jobRows, 'No shared jobs yet'),
      el('h4', { class: 'section', text: 'Machines' }),
      table('team-machines', ['Status', 'Name', 'Last Seen', 'Local Jobs', 'Last Runs'], machineRows,
        'No runners registered for this org yet'),
      inboxText === null ? null : [
        el('h4', { class: 'section', text: 'Inbox' }),
        el('p', { class: 'team-inbox', text: inboxText })]);
    parts.team.hidden = false;
  }

  async function loadInbox(org, token) {
    try {
      const res = await backendFetch(orgPath(org) + '/inbox-address', { token });
      if (res.status === 402) return 'unavailable';
      if (!res.ok) return null;
      const answer = await res.json();
      return answer && answer.inbox_address ? String(answer.inbox_address) : null;
    } catch (err) {
      return null;
    }
  }

  async function loadTeamData() {
    const org = account.org;
    // One load at a time: the local refresh asks every 15 s, and a slow back
    // end must not pile up requests.
    if (!org.slug || account.teamLoading) return;
    account.teamLoading = true;
    try {
      const token = await authToken();
      const base = orgPath(org);
      const [jobs, machines, inbox] = await Promise.all([
        backendFetch(base + '/jobs', { token }).then(listOrNothing),
        backendFetch(base + '/machines', { token }).then(listOrNothing),
        loadInbox(org, token),
      ]);
      if (account.org !== org) return;
      account.machines = machines.filter((m) => m && typeof m === 'object');
      renderTeam(org, jobs.filter((j) => j && typeof j === 'object'), account.machines, inbox);
      announceTeam();
    } catch (err) {
      console.error('team data:', err);
    } finally {
      account.teamLoading = false;
    }
  }

  // ---- Registrations ---------------------------------------------------------------

  // This machine's registrations, also for the New Job form's secrets row;
  // null when the daemon could not tell.
  async function loadRegistrations() {
    const answer = await getOptional('/api/runner');
    const list = answer && Array.isArray(answer.registrations) ? answer.registrations : [];
    state.registrations = list.filter((r) => r && typeof r.org_slug === 'string' && r.org_slug);
    refreshNewJobForm();
    return answer ? state.registrations : null;
  }

  function defaultMachineName() {
    if (state.hostname) return state.hostname;
    const agent = navigator.userAgent || '';
    if (agent.includes('Mac')) return 'Mac';
    if (agent.includes('Windows')) return 'Windows-PC';
    return 'Machine';
  }

  async function loadRunnerStatus() {
    const regs = await loadRegistrations();
    const panel = parts.registration;
    const org = account.org;
    if (regs === null || !org.slug) {
      panel.hidden = true;
      return;
    }
    const registered = regs.some((r) => r.org_slug === org.slug);
    const mayRegister = !registered && org.role === 'org:admin';
    if (!mayRegister && regs.length === 0) {
      panel.hidden = true;
      return;
    }
    const rows = regs.map((reg) => {
      const active = reg.org_slug === org.slug;
      const row = el('tr', { class: 'registration' },
        el('td', { text: reg.org_slug }),
        el('td', { text: reg.name ?? '' }),
        el('td', { class: 'gear-cell' }, active
          ? el('button', {
            class: 'btn-link gear', type: 'button', title: 'Rename / details', 'aria-label': 'Rename / details',
            text: '\u2699', onclick: () => toggleRenamePanel(row, reg),
          })
          : null));
      return row;
    });
    const input = el('input', { class: 'machine-name', type: 'text', value: defaultMachineName() });
    const register = el('button', {
      class: 'btn btn-primary', type: 'button', text: 'Register this machine for ' + org.slug,
    });
    register.addEventListener('click', () => registerMachine(input, register));
    fill(panel,
      el('div', { class: 'registration-head' },
        el('h3', { text: 'This Machine' }),
        el('a', {
          class: 'manage-secrets', href: ADMIN_URL, target: '_blank', rel: 'noopener noreferrer',
          text: 'Manage secrets \u2197',
        })),
      regs.length === 0 ? null : table('registrations', ['Org', 'Name', ''], rows, ''),
      regs.length === 0 ? null : el('p', {
        class: 'note',
        text: 'Each job\'s secrets are fetched automatically from the organization its "Secrets from org" names.',
      }),
      mayRegister ? [
        el('p', {
          class: 'note',
          text: 'Not registered for ' + org.slug +
            " yet -- register it to fetch that org's centrally-managed secrets for command jobs.",
        }),
        el('div', { class: 'register-row' }, el('label', null, 'Machine name', input), register)] : null);
    panel.hidden = false;
  }

  // Register and rename alike: a required name, the button held while the
  // calls run, and one notice for a failure no step reported itself.
  async function withName(input, button, required, failedTitle, steps) {
    const name = input.value.trim();
    if (!name) {
      showDialog(required.message, { title: required.title, level: 'warn' });
      return;
    }
    button.disabled = true;
    try {
      await steps(name, account.org);
    } catch (err) {
      showDialog(errorText(err), { title: failedTitle });
    } finally {
      button.disabled = false;
    }
  }

  function registerMachine(input, button) {
    const required = { title: 'Machine name required', message: 'Enter a name for this machine.' };
    return withName(input, button, required, 'Registration failed', async (name, org) => {
      const res = await backendFetch(orgPath(org) + '/runners', { method: 'POST', body: { name } });
      if (!res.ok) {
        showDialog(await res.text(), { title: 'Could not register (' + res.status + ')' });
        return;
      }
      const runner = (await res.json()) || {};
      const local = await postJSON('/api/runner/register',
        { org_slug: org.slug, name: runner.name || name, token: runner.token });
      if (!local.ok) {
        showDialog(await local.text(), { title: 'Registered on backend, but local save failed' });
        return;
      }
      await loadRunnerStatus();
    });
  }

  function toggleRenamePanel(row, reg) {
    const next = row.nextElementSibling;
    if (next && next.classList.contains('rename-row')) {
      next.remove();
      return;
    }
    const input = el('input', { class: 'rename-name', type: 'text', value: reg.name ?? '' });
    const details = el('p', { class: 'note rename-details', text: 'Loading registration details...' });
    const save = el('button', { class: 'btn btn-primary', type: 'button', text: 'Save' });
    const panel = el('tr', { class: 'rename-row' }, el('td', { colspan: 3 },
      el('div', { class: 'rename-controls' },
        el('label', null, 'Rename', input),
        save,
        el('button', { class: 'btn-link', type: 'button', text: 'Cancel', onclick: () => panel.remove() })),
      details));
    save.addEventListener('click', () => saveRename(reg, input, save));
    row.after(panel);
    input.focus();

    fetchMachines(account.org).then((machines) => {
      const m = findMachine(machines, reg);
      details.textContent = m
        ? 'Registered ' + formatTime(m.created_at) + ' \u00B7 Last seen ' + seenText(m.last_seen_at) +
          ' \u00B7 ID ' + m.id
        : 'Could not find registration details (backend may still be starting up).';
    }, (err) => {
      details.textContent = 'Could not load registration details: ' + errorText(err);
    });
  }

  function saveRename(reg, input, button) {
    const required = { title: 'Name required', message: 'Enter a name.' };
    return withName(input, button, required, 'Rename failed', async (name, org) => {
      const machine = findMachine(await fetchMachines(org), reg);
      if (!machine) {
        showDialog("Could not find this machine's registration ID.", { title: 'Rename failed' });
        return;
      }
      const res = await backendFetch(orgPath(org) + '/machines/' + encodeURIComponent(machine.id),
        { method: 'PATCH', body: { name } });
      if (!res.ok) {
        showDialog(await res.text(), { title: 'Rename failed (' + res.status + ')' });
        return;
      }
      const local = await postJSON('/api/runner/rename', { org_slug: reg.org_slug, name });
      if (!local.ok) {
        showDialog('Renamed on the backend, but this local daemon could not save it: ' + (await local.text()),
          { title: 'Partial rename' });
        return;
      }
      await loadRunnerStatus();
    });
  }

  // ---- Boot ---------------------------------------------------------------------------

  function boot() {
    parts.registration = el('div', { id: 'registration-panel', class: 'registration-panel', hidden: true });
    parts.team = el('div', { id: 'team-panel', class: 'team-panel', hidden: true });
    $('account-body').replaceChildren(parts.registration, parts.team);
    buildSignInForm();
    $('signin-btn').addEventListener('click', openSignInForm);
    $('signout-btn').addEventListener('click', signOut);
    // The New Job form's secrets row needs the registrations, signed in or not.
    loadRegistrations();
    refreshAuth();
  }

  window.VellicorAccount = {
    backendURL: BACKEND_URL,
    authToken,
    backendFetch,
    org: () => (account.org.slug ? { ...account.org } : null),
    machines: () => account.machines.slice(),
    isOnline: (machine) => isOnline(machine),
    // The local refresh calls this; it does nothing without an organisation.
    refreshTeam: () => loadTeamData(),
    refreshAuth,
  };

  boot();
})();
