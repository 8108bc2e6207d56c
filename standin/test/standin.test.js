'use strict';
// Runs the server with this machine's node against temporary folders.
// Run with: node --test standin/test/

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { after, test } = require('node:test');

const MAIN = path.join(__dirname, '..', 'app', 'dist', 'main.js');
const READY = /^Budget foundation: http:\/\/127\.0\.0\.1:(\d+)\s*$/m;
// A limit that catches a hang, not a slow machine: under a heavy load a
// group of server starts has taken minutes.
const options = { timeout: 600000 };

const tempDirs = [];
const tempDir = () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-'));
  tempDirs.push(dir);
  return dir;
};
after(() => tempDirs.forEach((dir) => fs.rmSync(dir, { recursive: true, force: true })));

// Starts the server with standard input left open, as the launcher does.
function start(args, env = {}) {
  const child = spawn(process.execPath, [MAIN, ...args], { env: { ...process.env, ...env } });
  const run = { child, out: '', err: '' };
  child.stdout.on('data', (d) => (run.out += d));
  child.stderr.on('data', (d) => (run.err += d));
  run.exited = new Promise((resolve) => child.on('close', (code) => resolve(code)));
  // Waits until the output of one stream ('out' or 'err') matches; rejects if the process ends first.
  run.until = (stream, pattern) =>
    new Promise((resolve, reject) => {
      const look = () => {
        const m = pattern.exec(run[stream]);
        if (m) resolve(m);
      };
      (stream === 'out' ? child.stdout : child.stderr).on('data', look);
      run.exited.then((code) => reject(new Error(`ended with ${code}:\n${run.out}\n${run.err}`)));
    });
  run.stop = () => {
    child.stdin.end();
    return run.exited;
  };
  return run;
}

// Runs until the process ends by itself.
async function finish(args, env) {
  const run = start(args, env);
  run.code = await run.exited;
  return run;
}

async function ready(args, env) {
  const run = start(args, env);
  run.port = Number((await run.until('out', READY))[1]);
  return run;
}

const serverArgs = (dataDir, extra = []) => ['--listen', '127.0.0.1:0', '--data-dir', dataDir, ...extra];
const recoverArgs = (dataDir, ...rest) => ['--data-dir', dataDir, '--recover', ...rest];

// A port that was free a moment ago.
function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}
const recoverLine = (run) => /^kalnora:recover:(.*)$/m.exec(run.out)?.[1];

async function addTransaction(port, payee) {
  const response = await fetch(`http://127.0.0.1:${port}/api/transactions`, {
    method: 'POST',
    body: JSON.stringify({ date: '2025-03-05', payee, amount: -1250 }),
  });
  assert.equal(response.status, 201);
}

// A budget with `count` transactions and one automatic copy of it.
async function budgetWithCopy(dataDir, count) {
  const first = await ready(serverArgs(dataDir));
  for (let i = 0; i < count; i++) await addTransaction(first.port, `payee ${i}`);
  assert.equal(await first.stop(), 0);
  const second = await ready(serverArgs(dataDir));
  assert.equal(await second.stop(), 0);
}

test('serves the budget pages and API, and stops at the end of input', options, async () => {
  const dataDir = path.join(tempDir(), 'new folder');
  const run = await ready(serverArgs(dataDir));
  const base = `http://127.0.0.1:${run.port}`;

  for (const page of ['/app', '/app/settings/data']) {
    const response = await fetch(base + page);
    assert.equal(response.status, 200);
    assert.match(await response.text(), /<div id="root"><\/div>/);
  }
  assert.equal((await fetch(base, { redirect: 'manual' })).headers.get('location'), '/app');

  await addTransaction(run.port, 'Grocer');
  const list = await (await fetch(`${base}/api/transactions`)).json();
  assert.deepEqual(list.map((t) => [t.payee, t.amount]), [['Grocer', -1250]]);
  const bad = await fetch(`${base}/api/transactions`, { method: 'POST', body: '{"date":"soon"}' });
  assert.equal(bad.status, 400);

  assert.equal(await run.stop(), 0);
  assert.ok(fs.existsSync(path.join(dataDir, 'foundation.sqlite')));
  assert.match(run.err, /^standin: ready after \d+ ms since process start$/m);
});

test('application page language and root controls, and the test pages', options, async () => {
  const run = await ready(serverArgs(path.join(tempDir(), 'data')), { STANDIN_PAGE_LANG: 'pl', STANDIN_APP_ROOT: 'late:1500' });
  const base = `http://127.0.0.1:${run.port}`;
  const app = await (await fetch(`${base}/app`)).text();
  assert.match(app, /<html lang="pl">/);
  assert.match(app, /setTimeout\(r, 1500\)/);
  for (const page of ['/app/test/links', '/app/test/other', '/app/test/dirty', '/app/test/title', '/app/test/empty-title']) {
    assert.equal((await fetch(base + page)).status, 200, page);
  }
  assert.equal((await fetch(`${base}/app/test/nothing`)).status, 404);
  const exported = await fetch(`${base}/app/test/export.csv`);
  assert.equal(exported.status, 200);
  assert.match(exported.headers.get('content-disposition'), /^attachment; filename="export\.csv"$/);
  // The slow page is still pending well after a quick page would have come.
  const slow = new AbortController();
  const pending = fetch(`${base}/app/test/slow`, { signal: slow.signal }).then(() => 'answered', () => 'aborted');
  assert.equal(await Promise.race([pending, new Promise((r) => setTimeout(() => r('pending'), 1000))]), 'pending');
  assert.equal(await (await fetch(`${base}/app/test/slow/asked`)).json(), 1);
  slow.abort();
  assert.equal(await pending, 'aborted');
  assert.equal(await run.stop(), 0);

  const bad = start(serverArgs(path.join(tempDir(), 'data')), { STANDIN_APP_ROOT: 'sometimes' });
  assert.equal(await bad.exited, 64);
});

test('takes a free port when the one asked for is busy', options, async () => {
  const blocker = net.createServer().listen(0, '127.0.0.1');
  await new Promise((resolve) => blocker.once('listening', resolve));
  const busy = blocker.address().port;
  const run = await ready(['--listen', `127.0.0.1:${busy}`, '--data-dir', tempDir()]);
  assert.notEqual(run.port, busy);
  assert.equal(await run.stop(), 0);
  blocker.close();
});

test('start errors', options, async (t) => {
  const cases = [
    { name: 'one code', env: { STANDIN_START_ERROR: 'data-newer' }, lines: ['data-newer'] },
    { name: 'several codes', env: { STANDIN_START_ERROR: 'data-older,port-in-use' }, lines: ['data-older', 'port-in-use'] },
    { name: 'bare prefix', env: { STANDIN_START_ERROR: '' }, lines: [''] },
    { name: 'after lines', env: { STANDIN_START_ERROR: 'no-space', STANDIN_LINES: '2' }, lines: ['no-space'], out: /^line 2\n/m },
    { name: 'damaged budget', damage: true, lines: ['data-damaged'] },
    { name: 'failing folder', failIn: true, env: { STANDIN_FAIL_CODE: 'data-in-use' }, lines: ['data-in-use'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const dataDir = tempDir();
      if (c.damage) fs.writeFileSync(path.join(dataDir, 'foundation.sqlite'), 'this is not a database');
      const env = { ...c.env, ...(c.failIn && { STANDIN_FAIL_IN: dataDir.toUpperCase() }) };
      const run = await finish(serverArgs(dataDir), env);
      assert.equal(run.code, 1);
      const found = [...run.out.matchAll(/^kalnora:start-error:(.*)$/gm)].map((m) => m[1]);
      assert.deepEqual(found, c.lines);
      if (c.out) assert.match(run.out, c.out);
    });
  }
});

test('answers port-in-use for the first starts only', options, async () => {
  const env = { STANDIN_PORT_IN_USE_TIMES: '2', STANDIN_STATE_DIR: tempDir() };
  const dataDir = tempDir();
  for (let i = 0; i < 2; i++) {
    const run = await finish(serverArgs(dataDir), env);
    assert.equal(run.code, 1);
    assert.match(run.out, /^kalnora:start-error:port-in-use$/m);
  }
  assert.equal(await (await ready(serverArgs(dataDir), env)).stop(), 0);
});

test('refuses the ports it is told to and records the ports asked for', options, async () => {
  const dataDir = tempDir();
  const portsFile = path.join(tempDir(), 'ports.txt');
  const refused = await freePort();
  const env = { STANDIN_REFUSE_PORTS: `1,${refused}`, STANDIN_PORTS_FILE: portsFile };
  const run = await finish(['--listen', `127.0.0.1:${refused}`, '--data-dir', dataDir], env);
  assert.equal(run.code, 1);
  assert.match(run.out, /^kalnora:start-error:port-in-use$/m);
  const other = await freePort();
  const served = await ready(['--listen', `127.0.0.1:${other}`, '--data-dir', dataDir], env);
  assert.equal(served.port, other);
  assert.equal(await served.stop(), 0);
  assert.equal(fs.readFileSync(portsFile, 'utf8'), `${refused}\n${other}\n`);
});

test('in the folder named, the port asked for is taken by another listener', options, async () => {
  const dataDir = tempDir();
  const asked = await freePort();
  const env = { STANDIN_PORT_TAKEN_IN: dataDir.toUpperCase() + path.sep };
  const moved = await ready(['--listen', `127.0.0.1:${asked}`, '--data-dir', dataDir], env);
  assert.notEqual(moved.port, asked);
  assert.match(moved.err, new RegExp(`^port ${asked} is not available \\(EADDRINUSE\\), taking a free one$`, 'm'));
  assert.equal(await moved.stop(), 0);
  // Elsewhere the port is served as asked, and it was let go again.
  const elsewhere = await ready(['--listen', `127.0.0.1:${asked}`, '--data-dir', tempDir()], env);
  assert.equal(elsewhere.port, asked);
  assert.equal(await elsewhere.stop(), 0);
});

test('the ready line waits for its gate file', options, async () => {
  const gate = path.join(tempDir(), 'gate');
  const run = start(serverArgs(tempDir()), { STANDIN_READY_GATE: gate });
  await run.until('out', /^budget: /m);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.doesNotMatch(run.out, READY);
  fs.writeFileSync(gate, '');
  await run.until('out', READY);
  assert.equal(await run.stop(), 0);
  // Told to stop while it waits, it stops without ever being ready.
  const waiting = start(serverArgs(tempDir()), { STANDIN_READY_GATE: gate + '-never' });
  await waiting.until('out', /^budget: /m);
  assert.equal(await waiting.stop(), 0);
  assert.doesNotMatch(waiting.out, READY);
});

test('a recovery run marks the end of its wait', options, async () => {
  const mark = path.join(tempDir(), 'mark.txt');
  const run = await finish(recoverArgs(tempDir(), 'check'), { STANDIN_RECOVER_MARK: mark, STANDIN_RECOVER_CHECK: 'null' });
  assert.equal(run.code, 0);
  assert.equal(fs.readFileSync(mark, 'utf8'), 'check\n');
});

test('a recovery run echoes its output lines to a file as it writes them', options, async () => {
  const dir = tempDir();
  const echo = path.join(tempDir(), 'echo.txt');
  const run = start(recoverArgs(dir, 'check'), { STANDIN_RECOVER_ECHO: echo, STANDIN_RECOVER_SLEEP_MS: '60000' });
  await run.until('out', /recover check: data folder/);
  // Written before the run's sleep is over, as the first line on standard output.
  assert.equal(fs.readFileSync(echo, 'utf8'), `recover check: data folder ${path.resolve(dir)}\n`);
  run.child.kill();
  await run.exited;
  const whole = await finish(recoverArgs(dir, 'check'), { STANDIN_RECOVER_ECHO: echo, STANDIN_RECOVER_CHECK: 'null' });
  assert.equal(whole.code, 0);
  assert.equal(fs.readFileSync(echo, 'utf8'),
    `recover check: data folder ${path.resolve(dir)}\n`.repeat(2) + 'kalnora:recover:null\n');
});

test('output before the ready line', options, async (t) => {
  const cases = [
    { env: { STANDIN_LINES: '3', STANDIN_LINES_STREAM: 'both' }, out: /line 1\nline 2\nline 3\n/, err: /line 3\n/ },
    { env: { STANDIN_UPDATING_MS: '50' }, out: /^kalnora:updating-data\n[^]*Budget foundation/ },
    { env: { STANDIN_LONG_LINE_BYTES: '200000' }, out: /^x{200000}$/m },
    { env: { STANDIN_FLOOD_MB: '2' }, out: /^(f{100}\n){20000}/m },
    { env: { STANDIN_READY_PAD: '1', STANDIN_READY_TWICE: '1' }, out: /^ \tBudget foundation: http:\/\/127\.0\.0\.1:\d+ \t\n \tBudget/m },
    { env: { STANDIN_READY_STREAM: 'err', STANDIN_READY_EXTRA: '/x' }, err: /^Budget foundation: http:\/\/127\.0\.0\.1:\d+\/x$/m },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.env), async () => {
      // Output goes on after the ready line, so end the run before looking at it.
      const run = start(serverArgs(tempDir()), c.env);
      await run.until('err', /standin: ready after/);
      assert.equal(await run.stop(), 0);
      if (c.out) assert.match(run.out, c.out);
      if (c.err) assert.match(run.err, c.err);
    });
  }
});

test('exits by itself after becoming ready', options, async (t) => {
  const cases = [
    { code: '7', expected: 7 },
    // Windows reports 0xC0000005; elsewhere only its low byte survives.
    { code: 'crash', expected: process.platform === 'win32' ? 0xc0000005 : 5 },
  ];
  for (const c of cases) {
    await t.test(c.code, async () => {
      const run = await finish(serverArgs(tempDir()), { STANDIN_EXIT_AFTER_MS: '50', STANDIN_EXIT_CODE: c.code });
      assert.match(run.out, READY);
      assert.equal(run.code, c.expected);
    });
  }
});

test('moves the data and exits 75, once', options, async () => {
  const home = tempDir();
  const from = path.join(home, 'data');
  const to = path.join(home, 'Moved');
  const location = path.join(home, 'location.json');
  await budgetWithCopy(from, 1);
  fs.writeFileSync(location, JSON.stringify({ ready: true, dataDir: from, other: { kept: [1] } }));
  const env = { STANDIN_MOVE_TO: to, STANDIN_MOVE_AFTER_MS: '0' };

  const run = await finish(serverArgs(from, ['--launcher', location]), env);
  assert.equal(run.code, 75);
  const text = fs.readFileSync(location, 'utf8');
  assert.deepEqual(JSON.parse(text), { ready: true, dataDir: to, other: { kept: [1] }, previous: from });
  assert.match(text, /^ {2}"ready": true,$/m);
  assert.ok(fs.existsSync(path.join(to, 'foundation.sqlite')));
  assert.deepEqual(fs.readdirSync(path.join(to, 'backups')), fs.readdirSync(path.join(from, 'backups')));

  // Started again from the new folder, named in other letters, it stays.
  const again = await ready(serverArgs(to, ['--launcher', location]), { ...env, STANDIN_MOVE_TO: to.toUpperCase() + path.sep });
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(await again.stop(), 0);
});

test('recovery finds and restores the newest copy that opens', options, async () => {
  const dataDir = tempDir();
  await budgetWithCopy(dataDir, 2);
  const budget = path.join(dataDir, 'foundation.sqlite');
  fs.writeFileSync(budget, 'damaged');
  fs.writeFileSync(path.join(dataDir, 'backups', 'kalnora-auto-29990101-000000-000.sqlite'), 'also damaged');

  const check = await finish(recoverArgs(dataDir, 'check'));
  assert.equal(check.code, 0);
  const copy = JSON.parse(recoverLine(check));
  assert.equal(copy.transactions, 2);
  assert.match(copy.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/);

  const apply = await finish(recoverArgs(dataDir, 'apply', '--recover-copy', copy.name));
  assert.equal(apply.code, 0);
  assert.equal(recoverLine(apply), 'done');
  assert.ok(fs.readdirSync(dataDir).some((n) => n.startsWith('foundation.sqlite.damaged-')));
  const run = await ready(serverArgs(dataDir));
  assert.equal((await (await fetch(`http://127.0.0.1:${run.port}/api/transactions`)).json()).length, 2);
  assert.equal(await run.stop(), 0);
});

test('recovery without a copy starts an empty budget', options, async () => {
  const dataDir = tempDir();
  fs.writeFileSync(path.join(dataDir, 'foundation.sqlite'), 'damaged');
  const check = await finish(recoverArgs(dataDir, 'check'));
  assert.equal(recoverLine(check), 'null');
  const apply = await finish(recoverArgs(dataDir, 'apply'));
  assert.equal(recoverLine(apply), 'done');
  assert.equal(await (await ready(serverArgs(dataDir))).stop(), 0);
});

test('recovery takes a copy name only as a file in backups', options, async (t) => {
  const dataDir = tempDir();
  for (const name of ['../foundation.sqlite', '..\\foundation.sqlite', '..', 'C:x.sqlite']) {
    await t.test(name, async () => {
      const run = await finish(recoverArgs(dataDir, 'apply', '--recover-copy', name));
      assert.equal(run.code, 1);
      assert.equal(recoverLine(run), undefined);
    });
  }
});

test('arguments arrive whole', options, async () => {
  const args = recoverArgs(path.join(tempDir(), 'a "quoted" name\\'), 'apply', '--recover-copy', '--data-dir');
  const run = await finish(args, { STANDIN_RECOVER_APPLY: 'done' });
  assert.deepEqual(JSON.parse(/^args: (.*)$/m.exec(run.err)[1]), args);
  assert.equal(recoverLine(run), 'done');
});

test('made-up recovery answers', options, async (t) => {
  const cases = [
    ['STANDIN_RECOVER_CHECK', 'copy', /^\{"name":"kalnora-auto-[^"]+\.sqlite","createdAt":"2025-03-05T13:07:00Z","transactions":1234\}$/, 0],
    ['STANDIN_RECOVER_CHECK', 'null', /^null$/, 0],
    ['STANDIN_RECOVER_CHECK', 'blank-null', /^ null$/, 0],
    ['STANDIN_RECOVER_CHECK', 'garbage', /^not json$/, 0],
    ['STANDIN_RECOVER_CHECK', 'fail', /^null$/, 1],
    ['STANDIN_RECOVER_CHECK', 'none', undefined, 0],
    ['STANDIN_RECOVER_APPLY', 'done', /^done$/, 0],
    ['STANDIN_RECOVER_APPLY', 'other', /^restored$/, 0],
    ['STANDIN_RECOVER_APPLY', 'fail', /^done$/, 1],
  ];
  for (const [name, value, answer, code] of cases) {
    await t.test(`${name}=${value}`, async () => {
      const mode = name === 'STANDIN_RECOVER_CHECK' ? 'check' : 'apply';
      const run = await finish(recoverArgs(tempDir(), mode), { [name]: value });
      assert.equal(run.code, code);
      if (answer) assert.match(recoverLine(run), answer);
      else assert.equal(recoverLine(run), undefined);
    });
  }
});
