// The job results cards: four summary cards (total, enabled, active,
// failed) above the dashboard's job list. Each counts jobs, opens into a
// filterable, sortable table and links every row to the job's card below.
//
// The dashboard mounts a new component on every render of its local view,
// so nothing lives in the component itself: what the user chose for good
// (names, columns, defaults, pins, order) is in local storage, what this
// tab is doing (open cards, filter, window, sort, open editors) in session
// storage. The component makes no requests; it builds its elements with
// the dashboard's `el`, which inserts every text as text.
(function () {
  'use strict';

  const CONFIG_KEY = 'vellicor.job-results-cards.v1';
  const SESSION_KEY = 'vellicor.job-results-cards.session.v1';
  const DAY_MS = 86400000;
  const NO_TIME = Number.MAX_SAFE_INTEGER;
  const EMPTY = '\u2014';

  const DEFAULTS = {
    total: {
      title: 'Total Jobs', window: 'all', columns: ['state', 'enabled', 'schedule', 'timing'],
      sort: { key: 'name', direction: 'asc' }, footnote: 'Every configured job in the selected scope.',
    },
    enabled: {
      title: 'Enabled Jobs', window: 'all', columns: ['state', 'schedule', 'timing'],
      sort: { key: 'name', direction: 'asc' }, footnote: 'Jobs currently enabled in Vellicor.',
    },
    active: {
      title: 'Active Jobs', window: 'today', columns: ['state', 'machine', 'timing'],
      sort: { key: 'timingSort', direction: 'asc' },
      footnote: 'Running means an execution is active. Scheduled work remains a separate state.',
    },
    failed: {
      title: 'Failed Jobs', window: 'last24', columns: ['failures', 'latestFailure', 'machine'],
      sort: { key: 'latestFailureSort', direction: 'desc' },
      footnote: 'One row per affected job; the summary also reports total failed runs.',
    },
  };
  const CARD_IDS = Object.keys(DEFAULTS);

  const COLUMNS = [
    { key: 'state', header: 'State' },
    { key: 'enabled', header: 'Enabled' },
    { key: 'schedule', header: 'Schedule' },
    { key: 'timing', header: 'Timing', sort: 'timingSort' },
    { key: 'machine', header: 'Machine' },
    { key: 'failures', header: 'Failures' },
    { key: 'latestFailure', header: 'Latest failure', sort: 'latestFailureSort' },
  ];
  const COLUMN_KEYS = COLUMNS.map((c) => c.key);

  const WINDOW_LABELS = {
    all: 'Any time', today: 'Today', next24: 'Next 24 hours', now: 'Running now',
    last24: 'Last 24 hours', last7: 'Last 7 days',
  };
  const WINDOW_OPTIONS = {
    total: [['all', 'All jobs']],
    enabled: [['all', 'All jobs']],
    active: [['today', 'Today'], ['next24', 'Next 24 hours'], ['now', 'Running now only']],
    failed: [['last24', 'Last 24 hours'], ['today', 'Today'], ['last7', 'Last 7 days']],
  };
  // The total and enabled cards count every job whenever it runs.
  const fixedWindow = (id) => id === 'total' || id === 'enabled';

  const STATE_CLASSES = { Running: 'running', Scheduled: 'scheduled', Enabled: 'enabled', Failed: 'failed' };

  // ---- Storage ------------------------------------------------------------------

  function readJSON(storage, key) {
    try {
      const text = window[storage].getItem(key);
      return text ? JSON.parse(text) : null;
    } catch (e) {
      return null;
    }
  }

  function writeJSON(storage, key, value) {
    try {
      window[storage].setItem(key, JSON.stringify(value));
    } catch (e) {
      // Storage full or refused: the choice lasts until the next render.
    }
  }

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  function readSort(sort, fallback) {
    if (!isObject(sort) || typeof sort.key !== 'string' || !sort.key) return { ...fallback };
    return { key: sort.key, direction: sort.direction === 'desc' ? 'desc' : 'asc' };
  }

  function readCard(id, stored) {
    const d = DEFAULTS[id];
    const s = isObject(stored) ? stored : {};
    const columns = Array.isArray(s.columns) ? s.columns.filter((c) => COLUMN_KEYS.includes(c)) : [];
    return {
      title: typeof s.title === 'string' && s.title.trim() ? s.title.trim() : d.title,
      scope: typeof s.scope === 'string' && s.scope ? s.scope : 'this',
      window: typeof s.window === 'string' && s.window ? s.window : d.window,
      filter: typeof s.filter === 'string' ? s.filter : '',
      columns: columns.length ? columns : [...d.columns],
      sort: readSort(s.sort, d.sort),
      defaultExpanded: Boolean(s.defaultExpanded),
      pinned: Boolean(s.pinned),
    };
  }

  // Earlier builds stored the card map alone, without "cards" and "order".
  function readConfig() {
    const stored = readJSON('localStorage', CONFIG_KEY);
    const root = isObject(stored) ? stored : {};
    const map = isObject(root.cards) ? root.cards : root;
    const cards = {};
    for (const id of CARD_IDS) cards[id] = readCard(id, map[id]);
    const order = [];
    for (const id of [...(Array.isArray(root.order) ? root.order : []), ...CARD_IDS]) {
      if (CARD_IDS.includes(id) && !order.includes(id)) order.push(id);
    }
    return { cards, order };
  }

  function readSession() {
    const s = readJSON('sessionStorage', SESSION_KEY);
    const part = (name) => (isObject(s) && isObject(s[name]) ? s[name] : {});
    return { open: part('open'), runtime: part('runtime'), settingsOpen: part('settingsOpen') };
  }

  // ---- Rows ---------------------------------------------------------------------

  function timeOf(text) {
    if (!text) return null;
    const ms = new Date(text).getTime();
    return Number.isNaN(ms) ? null : ms;
  }

  function localMidnight(now) {
    const d = new Date(now);
    d.setHours(0, 0, 0, 0);
    return d.getTime();
  }

  // Whether an upcoming time falls in a card's window.
  function inWindow(t, windowId, now) {
    if (t === null) return false;
    switch (windowId) {
      case 'today': return t >= now && new Date(t).toDateString() === new Date(now).toDateString();
      case 'next24': return t >= now && t <= now + DAY_MS;
      case 'last24': return t >= now - DAY_MS && t <= now;
      case 'last7': return t >= now - 7 * DAY_MS && t <= now;
      case 'now': return false;
      default: return true;
    }
  }

  // Whether a failure's start falls in the failed card's window: never in
  // the future, "today" since local midnight.
  function inFailureWindow(t, windowId, now) {
    if (t === null || t > now) return false;
    if (windowId === 'today') return t >= localMidnight(now);
    return inWindow(t, windowId, now);
  }

  function scheduleText(job) {
    if (job.schedule_type === 'cron') return 'Cron';
    if (job.schedule_type !== 'interval') return 'Manual';
    const cfg = isObject(job.schedule_config) ? job.schedule_config : {};
    const s = Number(cfg.seconds) || 0;
    if (s >= 3600 && s % 3600 === 0) return 'Every ' + s / 3600 + 'h';
    if (s >= 60 && s % 60 === 0) return 'Every ' + s / 60 + 'm';
    return 'Every ' + s + 's';
  }

  const SHORT_TIME = new Intl.DateTimeFormat(undefined, {
    month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
  });
  const shortTime = (ms) => (ms === null ? EMPTY : SHORT_TIME.format(new Date(ms)));

  function baseRow(job, machine) {
    return {
      id: job.id,
      name: String(job.name ?? ''),
      state: '',
      enabled: job.enabled ? 'Yes' : 'No',
      schedule: scheduleText(job),
      timing: EMPTY,
      timingSort: NO_TIME,
      machine,
      failures: 0,
      latestFailure: EMPTY,
      latestFailureSort: 0,
    };
  }

  function failedRows(data, windowId, now) {
    const rows = [];
    for (const job of data.jobs) {
      const failures = data.runsByJob(job.id).filter((r) =>
        r.status === 'failed' && inFailureWindow(timeOf(r.started_at), windowId, now));
      if (failures.length === 0) continue;
      const latest = Math.max(...failures.map((r) => timeOf(r.started_at)));
      rows.push({
        ...baseRow(job, data.machine), state: 'Failed', failures: failures.length,
        latestFailure: shortTime(latest), latestFailureSort: latest, timingSort: latest,
      });
    }
    return rows;
  }

  function jobRows(cardId, data, windowId, now) {
    const rows = [];
    for (const job of data.jobs) {
      if (cardId === 'enabled' && !job.enabled) continue;
      const running = data.runsByJob(job.id).filter((r) => r.status === 'running');
      const next = timeOf(data.upcoming.get(job.id));
      const scheduled = inWindow(next, windowId, now);
      if (cardId === 'active' && running.length === 0 && !scheduled) continue;
      const row = baseRow(job, data.machine);
      if (next !== null) {
        row.timing = shortTime(next);
        row.timingSort = next;
      }
      if (running.length) {
        const starts = running.map((r) => timeOf(r.started_at)).filter((t) => t !== null);
        const first = starts.length ? Math.min(...starts) : null;
        row.state = 'Running';
        row.timing = 'Started ' + shortTime(first);
        row.timingSort = first ?? NO_TIME;
      } else if (scheduled) {
        row.state = 'Scheduled';
      } else {
        row.state = job.enabled ? 'Enabled' : 'Disabled';
      }
      rows.push(row);
    }
    return rows;
  }

  // What the filter looks at: the texts a row shows, not its id or the
  // milliseconds it sorts by, which would match nearly any digit or letter.
  const FILTERED = ['name', ...COLUMN_KEYS];

  function filterRows(rows, filter) {
    const q = String(filter || '').trim().toLowerCase();
    if (!q) return rows;
    return rows.filter((row) => FILTERED.some((k) => String(row[k]).toLowerCase().includes(q)));
  }

  const missing = (v) => v === undefined || v === null || v === '';

  function sortRows(rows, sort) {
    const key = sort.key;
    const sorted = [...rows].sort((a, b) => {
      const x = a[key];
      const y = b[key];
      if (missing(x) || missing(y)) return missing(x) - missing(y);
      if (typeof x === 'number' && typeof y === 'number') return x - y;
      return String(x).localeCompare(String(y), undefined, { sensitivity: 'base' });
    });
    return sort.direction === 'desc' ? sorted.reverse() : sorted;
  }

  // ---- Component ------------------------------------------------------------------

  function prepare(data) {
    const d = data || {};
    const jobs = Array.isArray(d.jobs) ? d.jobs.filter(isObject) : [];
    const runs = Array.isArray(d.runs) ? d.runs.filter(isObject) : [];
    const byJob = new Map();
    for (const run of runs) {
      if (!byJob.has(run.job_id)) byJob.set(run.job_id, []);
      byJob.get(run.job_id).push(run);
    }
    const upcoming = new Map();
    const items = isObject(d.status) && Array.isArray(d.status.upcoming) ? d.status.upcoming : [];
    for (const u of items) if (isObject(u)) upcoming.set(u.job_id, u.next_run_at);
    const scopes = Array.isArray(d.scopes) && d.scopes.length ? d.scopes : [{ id: 'this', label: 'This machine' }];
    return {
      jobs, upcoming, scopes,
      runsByJob: (id) => byJob.get(id) || [],
      machine: d.hostname ? String(d.hostname) : 'This machine',
    };
  }

  class Component {
    constructor(root, data) {
      this.root = root;
      this.config = readConfig();
      const session = readSession();
      this.open = {};
      this.settingsOpen = {};
      this.runtime = {};
      for (const id of CARD_IDS) {
        const cfg = this.config.cards[id];
        const saved = isObject(session.runtime[id]) ? session.runtime[id] : {};
        const rt = readCard(id, { ...cfg, ...saved });
        rt.sort = readSort(saved.sort, cfg.sort);
        rt.pinned = cfg.pinned;
        this.runtime[id] = rt;
        const open = session.open[id];
        this.open[id] = cfg.pinned || (typeof open === 'boolean' ? open : cfg.defaultExpanded);
        this.settingsOpen[id] = session.settingsOpen[id] === true;
      }
      root.classList.add('jrc-grid');
      root.addEventListener('click', (e) => this.onClick(e));
      root.addEventListener('input', (e) => this.onInput(e));
      root.addEventListener('change', (e) => this.onInput(e));
      this.listenForDrags();
      this.update(data);
    }

    update(data) {
      this.data = prepare(data);
      this.render();
    }

    saveConfig() {
      const cards = {};
      for (const id of CARD_IDS) {
        const { title, scope, window: w, filter, columns, sort, defaultExpanded, pinned } = this.config.cards[id];
        cards[id] = { title, scope, window: w, filter, columns, sort, defaultExpanded, pinned };
      }
      writeJSON('localStorage', CONFIG_KEY, { cards, order: this.config.order });
    }

    saveSession() {
      writeJSON('sessionStorage', SESSION_KEY,
        { open: this.open, runtime: this.runtime, settingsOpen: this.settingsOpen });
    }

    rowsOf(id) {
      const rt = this.runtime[id];
      const now = Date.now();
      const all = id === 'failed' ? failedRows(this.data, rt.window, now) : jobRows(id, this.data, rt.window, now);
      return sortRows(filterRows(all, rt.filter), rt.sort);
    }

    render() {
      this.root.replaceChildren(...this.config.order.map((id) => this.renderCard(id)));
    }

    renderCard(id) {
      const rt = this.runtime[id];
      const open = this.open[id];
      const rows = this.rowsOf(id);
      const card = el('section', { class: 'jrc-card' + (open ? ' open' : ''), 'data-card': id },
        el('div', { class: 'jrc-head' },
          el('button', { class: 'jrc-summary', type: 'button', 'data-action': 'toggle', 'aria-expanded': String(open) },
            el('span', { class: 'jrc-title', text: rt.title }),
            el('span', { class: 'jrc-count jrc-count-' + id, text: rows.length }),
            el('span', { class: 'jrc-breakdown' }, this.breakdown(id, rows))),
          el('div', { class: 'jrc-tools' },
            el('span', { class: 'jrc-icon jrc-move', draggable: 'true', title: 'Drag to reposition', role: 'img',
              'aria-label': 'Drag to reposition', text: '\u2725' }),
            el('button', {
              class: 'jrc-icon jrc-pin' + (rt.pinned ? ' pinned' : ''), type: 'button', 'data-action': 'pin',
              title: rt.pinned ? 'Unpin card' : 'Pin card open', 'aria-pressed': String(rt.pinned),
            }),
            el('button', { class: 'jrc-icon', type: 'button', 'data-action': 'settings', title: 'Card settings',
              text: '\u2699' }),
            el('button', { class: 'jrc-icon jrc-chevron', type: 'button', 'data-action': 'toggle',
              title: open ? 'Close' : 'Open', text: '\u25BE' }))));
      // The body of a closed card is never drawn.
      if (open) {
        if (this.settingsOpen[id]) card.append(this.renderSettings(id));
        card.append(this.renderControls(id), this.renderTable(id, rows),
          el('p', { class: 'jrc-footnote', text: DEFAULTS[id].footnote }));
      }
      return card;
    }

    breakdown(id, rows) {
      const b = (n) => el('strong', { text: n });
      const count = (state) => rows.filter((r) => r.state === state).length;
      switch (id) {
        case 'total': {
          const enabled = rows.filter((r) => r.enabled === 'Yes').length;
          return [b(enabled), ' enabled \u00B7 ', b(rows.length - enabled), ' disabled'];
        }
        case 'enabled': return ['of ', b(this.data.jobs.length), ' jobs'];
        case 'active': return [b(count('Running')), ' running now \u00B7 ', b(count('Scheduled')), ' scheduled later'];
        default: {
          const runs = rows.reduce((sum, r) => sum + r.failures, 0);
          const label = WINDOW_LABELS[this.runtime[id].window] || WINDOW_LABELS.all;
          return [b(runs), runs === 1 ? ' failed run \u00B7 ' : ' failed runs \u00B7 ', label];
        }
      }
    }

    scopeSelect(name, value) {
      const scopes = this.data.scopes;
      return el('select', { name, disabled: scopes.length < 2 },
        scopes.map((s) => el('option', { value: s.id, text: s.label, selected: s.id === value })));
    }

    windowSelect(id, name, value) {
      return el('select', { name, disabled: fixedWindow(id) },
        WINDOW_OPTIONS[id].map(([w, text]) => el('option', { value: w, text, selected: w === value })));
    }

    renderControls(id) {
      const rt = this.runtime[id];
      const label = (text, control) => el('label', null, el('span', { text }), control);
      return el('div', { class: 'jrc-controls' },
        label('Scope', this.scopeSelect('scope', rt.scope)),
        label('Window', this.windowSelect(id, 'window', rt.window)),
        label('Filter jobs', el('input', {
          type: 'search', name: 'filter', value: rt.filter, placeholder: 'Name, state, machine, or schedule',
        })));
    }

    renderTable(id, rows) {
      const columns = this.runtime[id].columns.map((k) => COLUMNS.find((c) => c.key === k)).filter(Boolean);
      const sortButton = (text, key) => el('button', { type: 'button', class: 'jrc-sort', 'data-action': 'sort',
        'data-key': key, text: text + ' \u2195' });
      const head = el('tr', null, el('th', null, sortButton('Job', 'name')),
        columns.map((c) => el('th', null, sortButton(c.header, c.sort || c.key))));
      const body = rows.length === 0
        ? el('tr', null, el('td', { class: 'jrc-none', colspan: columns.length + 1, text: 'No jobs match this card.' }))
        : rows.map((row) => el('tr', { 'data-job': row.id },
          el('td', null, el('a', { href: '#job-' + row.id, 'data-action': 'job', 'data-job': row.id, text: row.name })),
          columns.map((c) => el('td', null, c.key === 'state' ? stateCell(row.state) : String(row[c.key])))));
      return el('div', { class: 'jrc-table-wrap' },
        el('table', { class: 'jrc-table' }, el('thead', null, head), el('tbody', null, body)));
    }

    renderSettings(id) {
      const cfg = this.config.cards[id];
      const label = (text, control) => el('label', null, el('span', { text }), control);
      const check = (name, text, checked, { value = null, disabled = false } = {}) =>
        el('label', { class: 'jrc-check' }, el('input', { type: 'checkbox', name, value, checked, disabled }), text);
      return el('form', { class: 'jrc-settings', onsubmit: (e) => e.preventDefault() },
        el('div', { class: 'jrc-settings-head' },
          el('strong', { text: 'Card settings' }), el('span', { class: 'jrc-note', text: 'Saved in this browser' })),
        el('div', { class: 'jrc-settings-grid' },
          label('Card name', el('input', { type: 'text', name: 'title', value: cfg.title })),
          label('Default filter', el('input', { type: 'text', name: 'filter', value: cfg.filter, placeholder: 'Optional' })),
          label('Default scope', this.scopeSelect('scope', cfg.scope)),
          label('Default window', this.windowSelect(id, 'window', cfg.window))),
        el('fieldset', { class: 'jrc-fields' }, el('legend', { text: 'Display fields' }),
          check(null, 'Job', true, { disabled: true }),
          COLUMNS.map((c) => check('column', c.header, cfg.columns.includes(c.key), { value: c.key }))),
        check('defaultExpanded', 'Open this card by default', cfg.defaultExpanded),
        el('div', { class: 'jrc-settings-buttons' },
          el('button', { class: 'btn-link', type: 'button', 'data-action': 'cancel-settings', text: 'Cancel' }),
          el('button', { class: 'btn btn-primary', type: 'button', 'data-action': 'save-settings', text: 'Apply' })));
    }

    applySettings(id, form) {
      const f = form.elements;
      const cfg = this.config.cards[id];
      const value = (name) => (f.namedItem(name) ? f.namedItem(name).value : '');
      const checked = new Set([...form.querySelectorAll('input[name="column"]:checked')].map((i) => i.value));
      Object.assign(cfg, {
        title: value('title').trim() || DEFAULTS[id].title,
        filter: value('filter'),
        scope: value('scope') || cfg.scope,
        window: fixedWindow(id) ? cfg.window : value('window') || cfg.window,
        columns: COLUMN_KEYS.filter((k) => checked.has(k)),
        defaultExpanded: f.namedItem('defaultExpanded').checked,
      });
      this.runtime[id] = { ...cfg, columns: [...cfg.columns], sort: { ...cfg.sort } };
      this.settingsOpen[id] = false;
      this.saveConfig();
    }

    onClick(e) {
      const target = e.target.closest('[data-action]');
      const card = e.target.closest('.jrc-card');
      if (!target || !card || !this.root.contains(card)) return;
      const id = card.dataset.card;
      const rt = this.runtime[id];
      switch (target.dataset.action) {
        case 'job': {
          // The link jumps to the job's card; it opens here.
          const jobCard = document.getElementById('job-' + target.dataset.job);
          if (jobCard) jobCard.open = true;
          break;
        }
        case 'toggle':
          if (!rt.pinned) this.open[id] = !this.open[id];
          break;
        case 'pin':
          rt.pinned = !rt.pinned;
          this.config.cards[id].pinned = rt.pinned;
          if (rt.pinned) this.open[id] = true;
          this.saveConfig();
          break;
        case 'settings':
          this.open[id] = true;
          this.settingsOpen[id] = !this.settingsOpen[id];
          break;
        case 'cancel-settings':
          this.settingsOpen[id] = false;
          break;
        case 'sort':
          rt.sort = rt.sort.key === target.dataset.key
            ? { key: rt.sort.key, direction: rt.sort.direction === 'asc' ? 'desc' : 'asc' }
            : { key: target.dataset.key, direction: 'asc' };
          break;
        case 'save-settings':
          this.applySettings(id, target.closest('form'));
          break;
        default:
          return;
      }
      this.saveSession();
      this.render();
    }

    // The open card's controls; the settings editor's fields wait for "Apply".
    onInput(e) {
      const input = e.target;
      const card = input.closest('.jrc-card');
      if (!card || !input.closest('.jrc-controls')) return;
      const id = card.dataset.card;
      const isFilter = input.name === 'filter';
      if (isFilter !== (e.type === 'input')) return;
      this.runtime[id][input.name] = input.value;
      this.saveSession();
      this.render();
      if (isFilter) {
        const field = this.root.querySelector(`.jrc-card[data-card="${id}"] .jrc-controls input[name="filter"]`);
        field.focus();
        field.setSelectionRange(field.value.length, field.value.length);
      }
    }

    listenForDrags() {
      let dragged = null;
      const rings = () => this.root.querySelectorAll('.jrc-card.drop-target');
      this.root.addEventListener('dragstart', (e) => {
        const handle = e.target.closest && e.target.closest('.jrc-move');
        if (!handle) return;
        dragged = handle.closest('.jrc-card').dataset.card;
        e.dataTransfer.effectAllowed = 'move';
        e.dataTransfer.setData('text/plain', dragged);
      });
      this.root.addEventListener('dragover', (e) => {
        const over = e.target.closest('.jrc-card');
        if (!dragged || !over || over.dataset.card === dragged) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = 'move';
        for (const c of rings()) if (c !== over) c.classList.remove('drop-target');
        over.classList.add('drop-target');
      });
      this.root.addEventListener('drop', (e) => {
        const over = e.target.closest('.jrc-card');
        if (!dragged || !over || over.dataset.card === dragged) return;
        e.preventDefault();
        const order = this.config.order.filter((id) => id !== dragged);
        order.splice(order.indexOf(over.dataset.card), 0, dragged);
        this.config.order = order;
        dragged = null;
        this.saveConfig();
        this.render();
      });
      this.root.addEventListener('dragend', () => {
        dragged = null;
        for (const c of rings()) c.classList.remove('drop-target');
      });
    }
  }

  function stateCell(state) {
    const cls = STATE_CLASSES[state] || 'idle';
    return el('span', { class: 'jrc-state ' + cls }, el('span', { class: 'jrc-dot', 'aria-hidden': 'true' }), state);
  }

  const api = {
    mount: (root, data) => new Component(root, data),
    // Whether a settings editor is open, which holds back the dashboard's
    // refresh so that nothing typed there is replaced.
    isEditing: () => Boolean(document.querySelector('.jrc-settings')),
  };
  window.JobResultsCards = api;
  window.VellicorJobResultsCards = api;
})();
