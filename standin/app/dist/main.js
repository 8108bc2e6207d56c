'use strict';
// Kalnora budget server, test edition.
//
//   main.js --listen 127.0.0.1:PORT --data-dir DIR --launcher LOCATION_JSON
//   main.js --data-dir DIR --recover check
//   main.js --data-dir DIR --recover apply [--recover-copy NAME]
//
// Keeps the budget in DIR\foundation.sqlite and automatic copies in DIR\backups.
// STANDIN_* environment variables bend its behaviour for the launcher's tests
// (see readControls and the README).

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const initSqlJs = require('sql.js');

const BUDGET_FILE = 'foundation.sqlite';
const BACKUPS = 'backups';
const FORMAT_VERSION = 1; // PRAGMA user_version of the budgets this version writes
const KEEP_AUTO_COPIES = 5;
const AUTO_COPY = /^kalnora-auto-(\d{4})(\d\d)(\d\d)-(\d\d)(\d\d)(\d\d)-(\d{3})\.sqlite$/;
const EXIT_FAILED = 1;
const EXIT_USAGE = 64;
const EXIT_MOVED = 75;
// What Windows reports for a process killed by an access violation; node passes it
// through process.exit unchanged there (on Linux only its low byte, 5, survives).
const CRASH_STATUS = 0xC0000005;
const MAX_BODY = 64 * 1024;

class UsageError extends Error {}

class StartError extends Error {
  constructor(reason, message) {
    super(message);
    this.reason = reason;
  }
}

// ---------------------------------------------------------------------------
// Output. Pipes are asynchronous on Windows, so every write is tracked and
// exit() waits for the last one on each stream; otherwise final lines are lost.

const lastWrite = new Map();

for (const stream of [process.stdout, process.stderr]) {
  stream.on('error', () => {}); // the reader went away: nothing left to tell
}

// Returns a promise to await only when the pipe is full (back-pressure).
function emit(stream, text) {
  let fits;
  const written = new Promise((resolve) => {
    fits = stream.write(text, () => resolve());
  });
  lastWrite.set(stream, written);
  return fits ? undefined : written;
}

const out = (line) => emit(process.stdout, `${line}\n`);
const err = (line) => emit(process.stderr, `${line}\n`);
const streamFor = (name) => (name === 'err' ? process.stderr : process.stdout);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits for the last writes, but not for a reader that has gone away: then
// a write may never complete.
async function exit(code) {
  await Promise.race([Promise.all(lastWrite.values()), sleep(2000)]);
  process.exit(code);
}

// ---------------------------------------------------------------------------
// Command line and test controls.

const SWITCHES = ['--listen', '--data-dir', '--launcher', '--recover', '--recover-copy'];

// Every switch takes the next argument as its value, whatever it looks like.
function parseArgs(args) {
  const opts = {};
  for (let i = 0; i < args.length; i += 2) {
    const name = args[i];
    if (!SWITCHES.includes(name)) throw new UsageError(`unknown argument ${JSON.stringify(name)}`);
    if (i + 1 >= args.length) throw new UsageError(`${name} needs a value`);
    if (name in opts) throw new UsageError(`${name} given twice`);
    opts[name] = args[i + 1];
  }
  if (!opts['--data-dir']) throw new UsageError('--data-dir is required');
  const recover = opts['--recover'];
  if (recover !== undefined && recover !== 'check' && recover !== 'apply') {
    throw new UsageError('--recover takes check or apply');
  }
  if (opts['--recover-copy'] !== undefined && recover !== 'apply') {
    throw new UsageError('--recover-copy goes with --recover apply');
  }
  if (recover === undefined && opts['--listen'] !== undefined) {
    const m = /^(.+):(\d{1,5})$/.exec(opts['--listen']);
    if (!m || Number(m[2]) > 65535) throw new UsageError('--listen takes HOST:PORT');
    opts.host = m[1];
    opts.port = Number(m[2]);
  }
  return opts;
}

// STANDIN_APP_ROOT: how the application page fills its #root (the launcher's readiness probe looks at it).
function appRoot(value) {
  if (value === undefined || value === '') return { mode: 'normal' };
  if (value === 'never') return { mode: 'never' };
  const late = /^late:(\d+)$/.exec(value);
  if (late) return { mode: 'late', ms: Number(late[1]) };
  throw new UsageError('STANDIN_APP_ROOT takes never or late:MS');
}

function portList(text) {
  const ports = text.split(',').map(Number);
  if (!ports.every((p) => Number.isSafeInteger(p) && p >= 0 && p <= 65535)) {
    throw new UsageError('STANDIN_REFUSE_PORTS takes a comma list of ports');
  }
  return ports;
}

function readControls(env) {
  const set = (name) => env[name] !== undefined && env[name] !== '';
  const int = (name, fallback = 0) => {
    if (!set(name)) return fallback;
    const n = Number(env[name]);
    if (!Number.isSafeInteger(n) || n < 0) throw new UsageError(`${name} must be a whole number`);
    return n;
  };
  const choice = (name, values, fallback) => {
    if (!set(name)) return fallback;
    if (!values.includes(env[name])) throw new UsageError(`${name} takes ${values.join('|')}`);
    return env[name];
  };
  const flag = (name) => set(name) && env[name] !== '0';

  const exitCode = env.STANDIN_EXIT_CODE;
  if (set('STANDIN_EXIT_CODE') && exitCode !== 'crash' && !Number.isSafeInteger(Number(exitCode))) {
    throw new UsageError('STANDIN_EXIT_CODE takes a number or crash');
  }
  if (set('STANDIN_PORT_IN_USE_TIMES') && !set('STANDIN_STATE_DIR')) {
    throw new UsageError('STANDIN_PORT_IN_USE_TIMES needs STANDIN_STATE_DIR');
  }
  return {
    startErrors: env.STANDIN_START_ERROR === undefined ? null : env.STANDIN_START_ERROR.split(','),
    startErrorStream: choice('STANDIN_START_ERROR_STREAM', ['out', 'err'], 'out'),
    portInUseTimes: int('STANDIN_PORT_IN_USE_TIMES'),
    stateDir: env.STANDIN_STATE_DIR,
    failIn: set('STANDIN_FAIL_IN') ? env.STANDIN_FAIL_IN : null,
    failCode: env.STANDIN_FAIL_CODE ?? 'data-damaged',
    updating: set('STANDIN_UPDATING_MS') || set('STANDIN_UPDATING_AFTER_MS'),
    updatingAfterMs: int('STANDIN_UPDATING_AFTER_MS'),
    updatingMs: int('STANDIN_UPDATING_MS'),
    lines: int('STANDIN_LINES'),
    linesStream: choice('STANDIN_LINES_STREAM', ['out', 'err', 'both'], 'out'),
    longLineBytes: int('STANDIN_LONG_LINE_BYTES'),
    floodBytes: int('STANDIN_FLOOD_MB') * 1024 * 1024,
    floodLineBytes: int('STANDIN_FLOOD_LINE_BYTES', 100),
    readyDelayMs: int('STANDIN_READY_DELAY_MS'),
    readyGate: set('STANDIN_READY_GATE') ? env.STANDIN_READY_GATE : null,
    readyStream: choice('STANDIN_READY_STREAM', ['out', 'err'], 'out'),
    readyExtra: env.STANDIN_READY_EXTRA ?? '',
    readyTwice: flag('STANDIN_READY_TWICE'),
    readyPad: flag('STANDIN_READY_PAD'),
    ignoreStdin: flag('STANDIN_IGNORE_STDIN'),
    exitAfter: set('STANDIN_EXIT_AFTER_MS') || set('STANDIN_EXIT_CODE'),
    exitAfterMs: int('STANDIN_EXIT_AFTER_MS'),
    exitCode: !set('STANDIN_EXIT_CODE') ? EXIT_FAILED : exitCode === 'crash' ? 'crash' : Number(exitCode),
    moveTo: set('STANDIN_MOVE_TO') ? env.STANDIN_MOVE_TO : null,
    moveAfterMs: int('STANDIN_MOVE_AFTER_MS', 300),
    recoverCheck: choice('STANDIN_RECOVER_CHECK', Object.keys(CANNED.check), null),
    recoverApply: choice('STANDIN_RECOVER_APPLY', Object.keys(CANNED.apply), null),
    recoverSleepMs: int('STANDIN_RECOVER_SLEEP_MS'),
    pageLang: env.STANDIN_PAGE_LANG ?? 'en',
    appRoot: appRoot(env.STANDIN_APP_ROOT),
    recoverMark: set('STANDIN_RECOVER_MARK') ? env.STANDIN_RECOVER_MARK : null,
    recoverEcho: set('STANDIN_RECOVER_ECHO') ? env.STANDIN_RECOVER_ECHO : null,
    refusePorts: set('STANDIN_REFUSE_PORTS') ? portList(env.STANDIN_REFUSE_PORTS) : [],
    portsFile: set('STANDIN_PORTS_FILE') ? env.STANDIN_PORTS_FILE : null,
    portTakenIn: set('STANDIN_PORT_TAKEN_IN') ? env.STANDIN_PORT_TAKEN_IN : null,
  };
}

// ---------------------------------------------------------------------------
// Budget files.

const budgetFile = (dir) => path.join(dir, BUDGET_FILE);
const sameFolder = (a, b) => path.resolve(a).toLowerCase() === path.resolve(b).toLowerCase();
const stamp = (date = new Date()) => date.toISOString().replace(/\D/g, '').replace(/^(\d{8})(\d{6})/, '$1-$2-');

// Writers never leave a half-written file under the real name.
function writeAtomic(file, bytes, tmp = `${file}.tmp`) {
  fs.writeFileSync(tmp, bytes);
  fs.renameSync(tmp, file);
}

// Throws unless the bytes are a sound SQLite database.
function openDatabase(SQL, bytes) {
  const db = new SQL.Database(bytes);
  try {
    const verdict = db.exec('PRAGMA quick_check')[0].values[0][0];
    if (verdict !== 'ok') throw new Error(`integrity check: ${verdict}`);
    return db;
  } catch (e) {
    db.close();
    throw e;
  }
}

const scalar = (db, sql) => db.exec(sql)[0].values[0][0];

class Budget {
  constructor(db, dir) {
    this.db = db;
    this.file = budgetFile(dir);
    db.run(`CREATE TABLE IF NOT EXISTS transactions (
      id INTEGER PRIMARY KEY,
      date TEXT NOT NULL,
      payee TEXT NOT NULL,
      amount INTEGER NOT NULL, -- in cents
      created_at TEXT NOT NULL)`);
    db.run(`PRAGMA user_version = ${FORMAT_VERSION}`);
  }

  // The database lives in memory: every change is written out at once.
  save() {
    writeAtomic(this.file, this.db.export());
  }

  list() {
    const rows = [];
    const stmt = this.db.prepare('SELECT id, date, payee, amount FROM transactions ORDER BY date DESC, id DESC');
    while (stmt.step()) rows.push(stmt.getAsObject());
    stmt.free();
    return rows;
  }

  add({ date, payee, amount }) {
    this.db.run('INSERT INTO transactions (date, payee, amount, created_at) VALUES (?, ?, ?, ?)', [
      date, payee, amount, new Date().toISOString(),
    ]);
    const id = scalar(this.db, 'SELECT last_insert_rowid()');
    this.save();
    return { id, date, payee, amount };
  }
}

function newBudget(SQL, dir) {
  const budget = new Budget(new SQL.Database(), dir);
  budget.save();
  return budget;
}

// Opens the folder's budget, or starts an empty one where there is none.
async function openDataFolder(SQL, dir) {
  let bytes;
  try {
    fs.mkdirSync(dir, { recursive: true });
    bytes = fs.readFileSync(budgetFile(dir));
  } catch (e) {
    if (e.code !== 'ENOENT') throw fileError(e);
  }
  if (!bytes) {
    await out(`no budget in ${dir}: starting an empty one`);
    return guarded(() => newBudget(SQL, dir));
  }
  let db;
  try {
    db = openDatabase(SQL, bytes);
  } catch (e) {
    throw new StartError('data-damaged', `${budgetFile(dir)} does not open: ${e.message}`);
  }
  const version = scalar(db, 'PRAGMA user_version');
  if (version > FORMAT_VERSION) {
    throw new StartError('data-newer', `${budgetFile(dir)} has format ${version}, this version reads ${FORMAT_VERSION}`);
  }
  return guarded(() => {
    keepAutoCopy(dir, bytes);
    const budget = new Budget(db, dir);
    if (version < FORMAT_VERSION) budget.save();
    return budget;
  });
}

function guarded(work) {
  try {
    return work();
  } catch (e) {
    throw fileError(e);
  }
}

function fileError(e) {
  const reason = { ENOSPC: 'no-space', EBUSY: 'data-in-use' }[e.code] ?? 'data-not-writable';
  return new StartError(reason, e.message);
}

function keepAutoCopy(dir, bytes) {
  const folder = path.join(dir, BACKUPS);
  fs.mkdirSync(folder, { recursive: true });
  const name = `kalnora-auto-${stamp()}.sqlite`;
  writeAtomic(path.join(folder, name), bytes);
  const old = filesIn(folder).filter((n) => AUTO_COPY.test(n)).sort().reverse();
  for (const n of old.slice(KEEP_AUTO_COPIES)) fs.rmSync(path.join(folder, n), { force: true });
}

// Names of the regular files in a folder; none when it is missing.
function filesIn(folder) {
  try {
    return fs.readdirSync(folder, { withFileTypes: true }).filter((e) => e.isFile()).map((e) => e.name);
  } catch {
    return [];
  }
}

// Copies in backups, newest first. An automatic copy's time is in its name, which
// survives copying; any other copy is dated by its file.
function listCopies(dir) {
  const folder = path.join(dir, BACKUPS);
  return filesIn(folder)
    .filter((name) => name.toLowerCase().endsWith('.sqlite'))
    .map((name) => {
      const m = AUTO_COPY.exec(name);
      const file = path.join(folder, name);
      const createdAt = m
        ? new Date(Date.UTC(m[1], m[2] - 1, m[3], m[4], m[5], m[6], m[7]))
        : fs.statSync(file).mtime;
      return { name, file, createdAt };
    })
    .sort((a, b) => b.createdAt - a.createdAt || b.name.localeCompare(a.name));
}

// Copies the budget and its backups into `to` and records the move in the launcher's
// location file. The old folder stays as it is: the launcher empties it later.
function moveData(budget, from, to, locationFile) {
  if (!locationFile) throw new Error('no --launcher file to record the move in');
  if (sameFolder(from, to)) throw new Error(`the data is already in ${to}`);
  if (fs.existsSync(budgetFile(to))) throw new Error(`${to} already holds a budget`);
  fs.mkdirSync(path.join(to, BACKUPS), { recursive: true });
  writeAtomic(budgetFile(to), budget.db.export(), path.join(to, `.move-${process.pid}.sqlite.tmp`));
  for (const name of filesIn(path.join(from, BACKUPS))) {
    fs.copyFileSync(path.join(from, BACKUPS, name), path.join(to, BACKUPS, name));
  }

  let values = {};
  try {
    values = JSON.parse(fs.readFileSync(locationFile, 'utf8').replace(/^\uFEFF/, ''));
  } catch {
    // A missing or unreadable file counts as empty, as it does for the launcher.
  }
  if (values === null || typeof values !== 'object' || Array.isArray(values)) values = {};
  values.dataDir = to;
  values.previous = from;
  writeAtomic(locationFile, `${JSON.stringify(values, null, 2)}\n`);
}

// ---------------------------------------------------------------------------
// Recovery mode.

const CANNED_COPY = { name: 'kalnora-auto-20250305-130700-000.sqlite', createdAt: '2025-03-05T13:07:00Z', transactions: 1234 };

// Made-up answers: [answer line or null for none, exit code].
const CANNED = {
  check: {
    copy: [JSON.stringify(CANNED_COPY), 0],
    null: ['null', 0],
    'blank-null': [' null', 0],
    garbage: ['not json', 0],
    fail: ['null', EXIT_FAILED],
    none: [null, 0],
  },
  apply: {
    done: ['done', 0],
    other: ['restored', 0],
    fail: ['done', EXIT_FAILED],
    none: [null, 0],
  },
};

async function recover(opts, controls) {
  const mode = opts['--recover'];
  const dir = path.resolve(opts['--data-dir']);
  // Each output line, also in the echo file as it is written: the launcher
  // reads a recovery run's output only once the run has ended.
  const out = async (line) => {
    if (controls.recoverEcho) fs.appendFileSync(controls.recoverEcho, `${line}\n`);
    await emit(process.stdout, `${line}\n`);
  };
  await out(`recover ${mode}: data folder ${dir}`);
  await sleep(controls.recoverSleepMs);
  // Proof for the launcher's tests that this run lived through its sleep.
  if (controls.recoverMark) fs.appendFileSync(controls.recoverMark, `${mode}\n`);

  const canned = mode === 'check' ? controls.recoverCheck : controls.recoverApply;
  if (canned) {
    const [answer, code] = CANNED[mode][canned];
    if (answer !== null) await out(`kalnora:recover:${answer}`);
    return exit(code);
  }

  const SQL = await initSqlJs();
  if (mode === 'check') {
    await out(`kalnora:recover:${await findCopy(SQL, dir)}`);
    return exit(0);
  }
  try {
    restore(SQL, dir, opts['--recover-copy']);
  } catch (e) {
    await out(`recover apply failed: ${e.message}`);
    return exit(EXIT_FAILED);
  }
  await out('kalnora:recover:done');
  return exit(0);
}

// The newest copy that opens, as the answer's JSON text, or "null".
async function findCopy(SQL, dir) {
  for (const copy of listCopies(dir)) {
    try {
      const db = openDatabase(SQL, fs.readFileSync(copy.file));
      const transactions = scalar(db, 'SELECT count(*) FROM transactions');
      db.close();
      await out(`${copy.name}: opens, ${transactions} transactions`);
      return JSON.stringify({ name: copy.name, createdAt: copy.createdAt.toISOString(), transactions });
    } catch (e) {
      await out(`${copy.name}: does not open: ${e.message}`);
    }
  }
  await out('no copy opens');
  return 'null';
}

// Sets the damaged budget aside, then puts the named copy, or an empty budget, in its place.
function restore(SQL, dir, name) {
  let bytes;
  if (name !== undefined) {
    if (!name || name === '.' || name === '..' || /[\\/:]/.test(name)) throw new Error(`not a copy's name: ${name}`);
    bytes = fs.readFileSync(path.join(dir, BACKUPS, name));
    openDatabase(SQL, bytes).close();
  }
  fs.mkdirSync(dir, { recursive: true });
  if (fs.existsSync(budgetFile(dir))) fs.renameSync(budgetFile(dir), `${budgetFile(dir)}.damaged-${stamp()}`);
  if (bytes) writeAtomic(budgetFile(dir), bytes);
  else newBudget(SQL, dir);
}

// ---------------------------------------------------------------------------
// Web application.

const page = (title, script, lang = 'en') => `<!doctype html>
<html lang="${lang.replace(/[^A-Za-z-]/g, '')}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${title} - Kalnora</title>
<style>
  body { font: 15px/1.5 "Segoe UI", system-ui, sans-serif; max-width: 42rem; margin: 2rem auto; padding: 0 1rem; color: #1f2933; }
  nav a { margin-right: 1rem; }
  form { display: flex; flex-wrap: wrap; gap: .5rem; margin: 1rem 0; }
  table { width: 100%; border-collapse: collapse; }
  td { padding: .3rem .5rem; border-bottom: 1px solid #e4e7eb; }
  .amount { text-align: right; font-variant-numeric: tabular-nums; }
  .error { color: #b42318; }
</style>
</head>
<body>
<div id="root"></div>
<script>
const root = document.getElementById('root');
const h = (tag, props, ...children) => {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
};
const nav = () => h('nav', {}, h('a', { href: '/app' }, 'Transactions'), h('a', { href: '/app/settings/data' }, 'Data folder'));
const showError = (e) => root.append(h('p', { className: 'error' }, e.message));
async function api(url, body) {
  const init = body && { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
  const response = await fetch(url, init);
  const data = await response.json();
  if (!response.ok) throw new Error(data.error);
  return data;
}
${script}
render().catch(showError);
</script>
</body>
</html>
`;

const appPage = (lang, root) => page('Transactions', `
async function render() {
  ${root.mode === 'never' ? 'return;' : root.mode === 'late' ? `await new Promise((r) => setTimeout(r, ${root.ms}));` : ''}
  const rows = await api('/api/transactions');
  const form = h('form', { onsubmit: add },
    h('input', { name: 'date', type: 'date', required: true, value: new Date().toISOString().slice(0, 10) }),
    h('input', { name: 'payee', placeholder: 'Payee', required: true }),
    h('input', { name: 'amount', type: 'number', step: '0.01', placeholder: 'Amount', required: true }),
    h('button', {}, 'Add'));
  const list = rows.length === 0 ? h('p', {}, 'No transactions yet.') : h('table', {}, ...rows.map((t) =>
    h('tr', {}, h('td', {}, t.date), h('td', {}, t.payee), h('td', { className: 'amount' }, (t.amount / 100).toFixed(2)))));
  root.replaceChildren(nav(), h('h1', {}, 'Transactions'), form, list);
}
async function add(event) {
  event.preventDefault();
  const f = event.target.elements;
  try {
    await api('/api/transactions', { date: f.date.value, payee: f.payee.value, amount: Math.round(f.amount.value * 100) });
    await render();
  } catch (e) {
    showError(e);
  }
}`, lang);

const SETTINGS_PAGE = page('Data folder', `
async function render() {
  const { dataDir } = await api('/api/data-folder');
  const status = h('p');
  const form = h('form', { onsubmit: async (event) => {
    event.preventDefault();
    try {
      await api('/api/data-folder', { dataDir: event.target.elements.dataDir.value });
      status.textContent = 'Moved. Kalnora is restarting with the new folder.';
    } catch (e) {
      status.replaceChildren(h('span', { className: 'error' }, e.message));
    }
  } },
    h('input', { name: 'dataDir', placeholder: 'New folder', required: true, size: 40 }),
    h('button', {}, 'Move data'));
  root.replaceChildren(nav(), h('h1', {}, 'Data folder'), h('p', {}, 'Your budget is kept in ', h('code', {}, dataDir)), form, status);
}`);

// Pages for the launcher's web view tests: links of every kind, new windows,
// unsaved work, titles. Each is a whole document under /app/test/.
const testPage = (title, body, script = '') => `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${title}</title></head>
<body><div id="root">${body}</div><script>${script}</script></body></html>
`;

const TEST_PAGES = {
  '/app/test/links': testPage('Links', `
<p><a id="https" href="https://example.com/report">https</a>
<a id="upper" href="HTTPS://EXAMPLE.COM/UPPER">HTTPS</a>
<a id="mailto" href="mailto:budget@example.com">mail</a>
<a id="file" href="file:///C:/Windows/win.ini">file</a>
<a id="about" href="about:blank">about</a>
<a id="inside" href="/app/test/other">inside</a>
<a id="longer-port">longer port</a>
<a id="blank" href="/app/test/other" target="_blank">new window</a>
<a id="blank-external" href="https://example.com/blank" target="_blank">new external window</a>
<button id="open" type="button" onclick="window.open('/app/test/other')">open</button></p>`, `
// The same address with one more digit in the port: not the application's. Only a port up to
// 6553 has a longer one (65535 at most); for a higher port the link has no address at all.
if (Number(location.port) <= 6553) {
  document.getElementById('longer-port').href = location.origin + '0/app';
}
window.scriptOpen = (address) => window.open(address);
window.scriptGo = (address) => { location.href = address; };`),
  '/app/test/other': testPage('Other page', '<p id="other">another application page</p>'),
  '/app/test/dirty': testPage('Unsaved work', `
<form><input id="field" name="field"><button id="mark" type="button" onclick="window.dirty = true">mark</button></form>
<p><a id="export" href="/app/test/export.csv">export</a> <a id="slow" href="/app/test/slow">slow page</a></p>`, `
window.dirty = false;
window.addEventListener('beforeunload', (event) => { if (window.dirty) event.preventDefault(); });`),
  '/app/test/title': testPage('First title', '<p>titles</p>', `
window.setTitle = (title) => { document.title = title; };`),
  '/app/test/empty-title': testPage('', '<p>no title</p>'),
};

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

async function readJson(req) {
  let body = '';
  for await (const chunk of req) {
    body += chunk;
    if (body.length > MAX_BODY) throw new HttpError(413, 'request too large');
  }
  try {
    return JSON.parse(body);
  } catch {
    throw new HttpError(400, 'the request is not JSON');
  }
}

function parseTransaction(body) {
  const { date, payee, amount } = body ?? {};
  if (typeof date !== 'string' || !/^\d{4}-\d\d-\d\d$/.test(date)) throw new HttpError(400, 'date must be YYYY-MM-DD');
  if (typeof payee !== 'string' || !payee.trim() || payee.length > 200) throw new HttpError(400, 'payee must be 1 to 200 characters');
  if (!Number.isSafeInteger(amount)) throw new HttpError(400, 'amount must be a whole number of cents');
  return { date, payee: payee.trim(), amount };
}

function send(res, status, type, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', ...headers });
  res.end(body);
}

const sendJson = (res, status, value) => send(res, status, 'application/json; charset=utf-8', JSON.stringify(value));
const sendPage = (res, html) => send(res, 200, 'text/html; charset=utf-8', html);

let slowAsked = 0;

function handler(app) {
  return async (req, res) => {
    try {
      const { pathname } = new URL(req.url, 'http://127.0.0.1');
      switch (`${req.method} ${pathname}`) {
        case 'GET /':
          return send(res, 302, 'text/plain', 'see /app', { Location: '/app' });
        case 'GET /app':
          return sendPage(res, appPage(app.pageLang, app.appRoot));
        case 'GET /app/settings/data':
          return sendPage(res, SETTINGS_PAGE);
        case 'GET /api/transactions':
          return sendJson(res, 200, app.budget.list());
        case 'POST /api/transactions':
          return sendJson(res, 201, app.budget.add(parseTransaction(await readJson(req))));
        case 'GET /api/data-folder':
          return sendJson(res, 200, { dataDir: app.dataDir });
        case 'POST /api/data-folder': {
          const { dataDir } = (await readJson(req)) ?? {};
          if (typeof dataDir !== 'string' || !path.isAbsolute(dataDir)) throw new HttpError(400, 'dataDir must be a full path');
          const to = path.resolve(dataDir);
          try {
            moveData(app.budget, app.dataDir, to, app.locationFile);
          } catch (e) {
            throw new HttpError(409, e.message);
          }
          res.on('finish', () => moved(app, to));
          return sendJson(res, 200, { dataDir: to });
        }
        case 'GET /app/test/export.csv':
          // A file to save, not a page: the browser downloads it.
          return send(res, 200, 'text/csv; charset=utf-8', 'date,payee,amount\n',
                      { 'Content-Disposition': 'attachment; filename="export.csv"' });
        case 'GET /app/test/slow':
          // A page that comes only after a minute: a navigation to it stays pending meanwhile.
          slowAsked += 1;
          setTimeout(() => { if (!res.destroyed) sendPage(res, TEST_PAGES['/app/test/other']); }, 60000).unref();
          return;
        case 'GET /app/test/slow/asked':
          // How often the slow page was asked for: a page can tell that its navigation reached the server.
          return sendJson(res, 200, slowAsked);
        default:
          if (req.method === 'GET' && TEST_PAGES[pathname]) return sendPage(res, TEST_PAGES[pathname]);
          return sendJson(res, 404, { error: 'not found' });
      }
    } catch (e) {
      if (!(e instanceof HttpError)) await err(`${req.method} ${req.url}: ${e.stack}`);
      sendJson(res, e.status ?? 500, { error: e.message });
    }
  };
}

// ---------------------------------------------------------------------------
// Normal run.

let stopping = false;

// The first reason to end wins: a later end of input must not turn a start error into 0.
function finishing() {
  if (stopping) return false;
  stopping = true;
  return true;
}

// The budget is on disk after every change, so stopping only has to flush the output.
async function stop(code) {
  if (finishing()) await exit(code);
}

async function moved(app, to) {
  if (!finishing()) return;
  await out(`budget moved from ${app.dataDir} to ${to}`);
  await exit(EXIT_MOVED);
}

async function startError(reasons, stream, details = []) {
  if (!finishing()) return;
  for (const line of details) await err(line);
  for (const reason of reasons) await emit(streamFor(stream), `kalnora:start-error:${reason}\n`);
  await exit(EXIT_FAILED);
}

// True for the first STANDIN_PORT_IN_USE_TIMES starts that share the state folder.
function portTakenThisTime(controls) {
  fs.mkdirSync(controls.stateDir, { recursive: true });
  const counter = path.join(controls.stateDir, 'port-in-use-count');
  const count = fs.existsSync(counter) ? Number(fs.readFileSync(counter, 'utf8')) : 0;
  if (count >= controls.portInUseTimes) return false;
  fs.writeFileSync(counter, String(count + 1));
  return true;
}

function listen(server, host, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

// A listener on the port, or null when it cannot have it.
async function hold(host, port) {
  const holder = http.createServer();
  try {
    await listen(holder, host, port);
    return holder;
  } catch {
    return null;
  }
}

// STANDIN_READY_GATE: the ready line waits until the file exists (or the server is told to stop).
async function gateOpened(file) {
  while (!stopping && !fs.existsSync(file)) await sleep(50);
}

// Extra output first, for the launcher's reading of long and busy streams and its failure details.
async function chatter(c) {
  const linesTo = c.linesStream === 'both' ? [process.stdout, process.stderr] : [streamFor(c.linesStream)];
  for (let i = 1; i <= c.lines; i++) {
    for (const stream of linesTo) await emit(stream, `line ${i}\n`);
  }
  if (c.longLineBytes > 0) await out('x'.repeat(c.longLineBytes));
  if (c.floodBytes > 0) {
    // Lines are batched into chunks of about 64 KiB so that writing is the only cost.
    const line = `${'f'.repeat(c.floodLineBytes)}\n`;
    const chunk = line.repeat(Math.max(1, Math.floor(65536 / line.length)));
    for (let sent = 0; sent < c.floodBytes; sent += chunk.length) await emit(process.stdout, chunk);
  }
}

async function announce(port, c) {
  const pad = c.readyPad ? ' \t' : '';
  const line = (p) => `${pad}Budget foundation: http://127.0.0.1:${p}${c.readyExtra}${pad}\n`;
  await emit(streamFor(c.readyStream), line(port));
  if (c.readyTwice) await emit(streamFor(c.readyStream), line(port === 65535 ? port - 1 : port + 1));
  await err(`standin: ready after ${Math.round(performance.now())} ms since process start`);
}

// The end of standard input asks the server to stop.
function watchStdin() {
  let stdin;
  try {
    stdin = process.stdin;
  } catch (e) {
    // A handle node cannot read, such as a Linux pipe under Wine: only a kill stops us then.
    err(`standard input unusable (${e.message}); end this server by terminating it`);
    return;
  }
  for (const event of ['end', 'close', 'error']) stdin.on(event, () => stop(0));
  stdin.resume();
}

async function serve(opts, c) {
  if (!c.ignoreStdin) watchStdin();
  await chatter(c);
  const dataDir = path.resolve(opts['--data-dir']);

  if (c.portsFile) fs.appendFileSync(c.portsFile, `${opts.port ?? 0}\n`);
  if (c.refusePorts.includes(opts.port ?? 0)) return startError(['port-in-use'], c.startErrorStream);
  if (c.portInUseTimes > 0 && portTakenThisTime(c)) return startError(['port-in-use'], c.startErrorStream);
  if (c.failIn !== null && sameFolder(dataDir, c.failIn)) return startError([c.failCode], c.startErrorStream);
  if (c.startErrors) return startError(c.startErrors, c.startErrorStream);
  if (c.updating) {
    await sleep(c.updatingAfterMs);
    await out('kalnora:updating-data');
    await sleep(c.updatingMs);
  }

  const app = { dataDir, locationFile: opts['--launcher'], pageLang: c.pageLang, appRoot: c.appRoot };
  try {
    app.budget = await openDataFolder(await initSqlJs(), dataDir);
  } catch (e) {
    if (!(e instanceof StartError)) throw e;
    return startError([e.reason], c.startErrorStream, [`cannot open the budget in ${dataDir}`, e.message]);
  }
  await out(`budget: ${app.budget.file}`);

  const server = http.createServer(handler(app));
  const host = opts.host ?? '127.0.0.1';
  // STANDIN_PORT_TAKEN_IN: someone else holds the port asked for while this start listens.
  const holder = c.portTakenIn !== null && sameFolder(dataDir, c.portTakenIn) && opts.port ? await hold(host, opts.port) : null;
  let port;
  try {
    port = await listen(server, host, opts.port ?? 0);
  } catch (e) {
    if (e.code !== 'EADDRINUSE' && e.code !== 'EACCES') throw e;
    await err(`port ${opts.port} is not available (${e.code}), taking a free one`);
    try {
      port = await listen(server, host, 0);
    } catch (e2) {
      return startError(['port-in-use'], c.startErrorStream, [e2.message]);
    }
  } finally {
    holder?.close();
  }
  await sleep(c.readyDelayMs);
  if (c.readyGate !== null) await gateOpened(c.readyGate);
  if (stopping) return;
  await announce(port, c);

  if (c.exitAfter) {
    setTimeout(() => (c.exitCode === 'crash' ? process.exit(CRASH_STATUS) : stop(c.exitCode)), c.exitAfterMs);
  }
  if (c.moveTo !== null && !sameFolder(dataDir, c.moveTo)) {
    setTimeout(() => {
      const to = path.resolve(c.moveTo);
      try {
        moveData(app.budget, dataDir, to, app.locationFile);
      } catch (e) {
        err(`budget not moved: ${e.message}`);
        return;
      }
      moved(app, to);
    }, c.moveAfterMs);
  }
}

async function main() {
  const args = process.argv.slice(2);
  await err(`args: ${JSON.stringify(args)}`);
  let opts;
  let controls;
  try {
    opts = parseArgs(args);
    controls = readControls(process.env);
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    await err(`error: ${e.message}`);
    await err('usage: main.js --listen 127.0.0.1:PORT --data-dir DIR --launcher LOCATION_JSON');
    await err('       main.js --data-dir DIR --recover check|apply [--recover-copy NAME]');
    return exit(EXIT_USAGE);
  }
  return opts['--recover'] ? recover(opts, controls) : serve(opts, controls);
}

main().catch(async (e) => {
  await err(e.stack);
  await exit(EXIT_FAILED);
});
