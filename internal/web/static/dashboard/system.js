// The dashboard's "System & Updates" panel: what the daemon knows about its
// build, installation and self-update (GET /api/about), the two update
// switches (POST /api/settings) and "Check now" (POST /api/update/check).
// Installing is left to the tray and to automatic installation.
//
// Loaded after the page's main script, whose helpers it uses ($, el, pill,
// showDialog, parseTime). The panel is read only while it is open, so an
// update's progress shows while someone looks and costs nothing otherwise.
(function () {
  'use strict';

  const POLL_MS = 4000;
  const BUSY_PHASES = new Set(['checking', 'downloading', 'verifying', 'installing', 'restarting']);

  const sys = {
    timer: null,
    chain: 0, // bumped whenever polling stops or starts again
    seq: 0, // the newest load; an older answer arriving late is dropped
    checking: false,
  };

  const errorText = (err) => (err && err.message ? err.message : String(err));

  // Replaces a node's children the way el() takes them: nested lists
  // flattened, null and false left out.
  const fill = (node, ...children) =>
    node.replaceChildren(...children.flat(Infinity).filter((c) => c !== null && c !== undefined && c !== false));
  const body = () => $('system-body');

  // ---- Formatting -------------------------------------------------------------

  function phaseLevel(phase) {
    if (BUSY_PHASES.has(phase)) return 'info';
    if (phase === 'up_to_date') return 'good';
    if (phase === 'available') return 'warn';
    if (phase === 'failed') return 'bad';
    return 'neutral';
  }

  function phaseBadge(phase) {
    const name = phase || 'idle';
    const badge = pill(phaseLevel(name), name.replace(/_/g, ' '));
    badge.classList.add('phase-badge');
    return badge;
  }

  // How long ago a check ran; "never" for none (the zero time included).
  function fmtWhen(text) {
    const d = parseTime(text);
    if (!d) return 'never';
    const s = Math.max(0, Math.floor((Date.now() - d.getTime()) / 1000));
    if (s < 60) return s + 's ago';
    if (s < 3600) return Math.round(s / 60) + 'm ago';
    if (s < 86400) return Math.round(s / 3600) + 'h ago';
    return d.toLocaleString();
  }

  function publisherText(sig) {
    if (sig.signed) return '\u2713 ' + (sig.publisher || '');
    if (sig.detail === 'unsigned build') return 'Unsigned (dev/interim build)';
    if (sig.detail === 'updates need a signed build') return 'Unsigned: updates need a signed build';
    return 'Not verified' + (sig.detail ? ' \u2014 ' + sig.detail : '');
  }

  function buildText(about) {
    return (about.build_commit ? String(about.build_commit).slice(0, 12) : 'unknown') +
      (about.build_modified ? ' +modified' : '') +
      (about.build_time ? ' \u00B7 ' + about.build_time : '');
  }

  function terms(cls, pairs) {
    return el('dl', { class: 'kv ' + cls }, pairs.map(([name, value]) => [
      el('dt', { text: name }), el('dd', null, value)]));
  }

  const warning = (...children) => el('p', { class: 'panel-warning', role: 'note' }, children);

  // ---- Rendering ----------------------------------------------------------------

  function render(about) {
    const u = about.update || {};
    const sig = about.signature || {};
    const user = about.user || {};
    const ctx = about.context || {};
    const orgs = Array.isArray(ctx.orgs) ? ctx.orgs.filter(Boolean) : [];
    const str = (v, none) => (v === null || v === undefined || v === '' ? none : String(v));

    // A build that cannot install updates does neither automatically,
    // whatever the switches hold: they show off and cannot be changed, with
    // the reason beside them.
    const canInstall = u.can_install !== false;
    const checkbox = (key, label) => el('label', { class: 'setting' },
      el('input', {
        type: 'checkbox', name: key, checked: canInstall && Boolean(u[key]), disabled: !canInstall,
        'aria-describedby': canInstall ? null : 'update-settings-reason',
        onchange: (e) => saveSetting(key, e.target.checked),
      }), ' ' + label);
    const check = el('button', {
      class: 'btn', type: 'button', text: sys.checking ? 'Checking\u2026' : 'Check now', disabled: sys.checking,
    });
    check.addEventListener('click', () => checkNow(check));

    fill(body(),
      about.is_canonical ? null : warning(
        '\u26A0 Running from a non-canonical location. Canonical install path: ' +
        str(about.canonical_install_dir, '(unknown)') +
        (about.looks_like_dev_build ? ' \u2014 this looks like a dev/repo build.' : '')),
      terms('about-build mono-values', [
        ['Version', str(about.version, '?') + ' (updater: ' + str(about.update_version, '?') + ')'],
        ['Publisher', publisherText(sig)],
        ['Build', buildText(about)],
        ['Executable', str(about.executable_path, '?')],
        ['Canonical path', str(about.canonical_install_dir, '?') + (about.is_canonical ? ' \u2713' : '')],
        ['Config / data', str(about.config_dir, '')],
        ['Log file', str(about.log_path, '(none)')],
        ['Port', str(about.port, '')],
        ['Signed in', user.signed_in ? str(user.email, 'yes') : 'no'],
        ['Context', str(ctx.machine, '') + (orgs.length ? ' \u00B7 ' + orgs.join(', ') : '')],
      ]),
      terms('about-update', [
        ['Update status', [phaseBadge(u.phase),
          u.detail ? el('span', { class: 'phase-detail', text: u.detail }) : null]],
        ['Last check', fmtWhen(u.last_checked)],
        ['Latest known', str(u.latest_version, 'unknown')],
        ['Last result', str(u.last_result, '')],
      ]),
      u.interim_unsigned_until ? warning('Signature verification is suspended until ' +
        u.interim_unsigned_until + ' (downloads are still SHA-256 checked).') : null,
      el('div', { class: 'settings' },
        checkbox('check_automatically', 'Check for updates automatically'),
        checkbox('auto_install', 'Automatically install updates'),
        canInstall ? null : el('p', { id: 'update-settings-reason', class: 'setting-reason',
          text: 'Updates need a signed build' })),
      el('div', { class: 'actions' },
        check,
        u.update_ready ? el('button', {
          class: 'btn btn-primary', type: 'button', text: 'Install ' + str(u.latest_version, '') + ' now',
          onclick: () => installNow(u.latest_version),
        }) : null),
      about.log_path ? el('p', { class: 'note', text: 'Failures are written to the log file above.' }) : null);
  }

  function renderFailure(err) {
    body().replaceChildren(el('div', { class: 'banner', role: 'alert' },
      el('span', { text: 'Could not load /api/about (' + errorText(err) + ').' }),
      el('button', { class: 'btn', type: 'button', text: 'Retry', onclick: () => loadAbout() })));
  }

  // ---- Requests -----------------------------------------------------------------

  async function loadAbout() {
    const seq = ++sys.seq;
    let about;
    try {
      const res = await fetch('/api/about', { headers: { Accept: 'application/json' } });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      about = await res.json();
      if (!about || typeof about !== 'object') throw new Error('not an about document');
    } catch (err) {
      if (seq === sys.seq) renderFailure(err);
      return;
    }
    if (seq === sys.seq) render(about);
  }

  // The daemon's reason for a refused request.
  async function refusal(res) {
    const answer = await res.json().catch(() => null);
    return answer && answer.detail ? String(answer.detail) : 'HTTP ' + res.status;
  }

  // Whatever happens, the panel is read again, so the box shows what the
  // daemon holds.
  async function saveSetting(key, value) {
    try {
      const res = await fetch('/api/settings', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ [key]: value }),
      });
      if (!res.ok) throw new Error(await refusal(res));
    } catch (err) {
      showDialog('Could not save that setting: ' + errorText(err));
    }
    await loadAbout();
  }

  async function checkNow(button) {
    // Polls rebuild the button meanwhile; they keep it disabled.
    sys.checking = true;
    button.disabled = true;
    button.textContent = 'Checking\u2026';
    try {
      const res = await fetch('/api/update/check', { method: 'POST' });
      if (!res.ok) throw new Error(await refusal(res));
    } catch (err) {
      showDialog('Update check failed: ' + errorText(err));
    } finally {
      sys.checking = false;
    }
    await loadAbout();
  }

  function installNow(version) {
    showDialog('Update ' + (version || '') + ' is ready. Install it from the tray icon\'s Updates menu with ' +
      '"Download and install" (the daemon restarts itself), or turn on "Automatically install updates" above.',
    { title: 'Update ready', level: 'info' });
  }

  // ---- Polling ------------------------------------------------------------------

  function stopPolling() {
    sys.chain++;
    clearTimeout(sys.timer);
    sys.timer = null;
  }

  // Loads at once, then every POLL_MS after each load, until stopped.
  function startPolling() {
    stopPolling();
    const chain = sys.chain;
    const step = async () => {
      await loadAbout();
      if (chain === sys.chain) sys.timer = setTimeout(step, POLL_MS);
    };
    step();
  }

  // The tray opens the dashboard at "#settings" or "#about" to show this
  // panel.
  function openFromFragment() {
    if (location.hash !== '#settings' && location.hash !== '#about') return;
    const panel = $('system-panel');
    panel.open = true;
    setTimeout(() => panel.scrollIntoView({ behavior: 'smooth', block: 'start' }), 60);
  }

  function initSettingsPanel() {
    const panel = $('system-panel');
    panel.hidden = false;
    panel.addEventListener('toggle', () => (panel.open ? startPolling() : stopPolling()));
    window.addEventListener('hashchange', openFromFragment);
    openFromFragment();
  }

  initSettingsPanel();
})();
