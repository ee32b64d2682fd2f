// The web frontend in headless Chromium with the real programs: dravik-server on a free
// loopback port, dvreader and dvcomment with KELD_OSK_FRONTEND=web (the host maps their
// 127.0.0.1:8080 to the server), the page opened at the URL the engine prints.
//
//   node agents.test.mjs BIN_DIR OUT_DIR
//
// Screenshots of the windows go to OUT_DIR. Without Chromium or node_modules the run prints
// SKIP and exits with 77, except under CI=true, where that is a failure.
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [binDir, outDir] = process.argv.slice(2);
const kChromium = process.env.DV_CHROMIUM || '/usr/bin/chromium';
const kTitle = 'Dravik: for subscribers only';
const kLastWords = 'before the server answers.';

function skip(why) {
  if (process.env.CI === 'true') {
    console.error('FAIL (CI=true, so no skipping): ' + why);
    process.exit(1);
  }
  console.log('SKIP: ' + why);
  process.exit(77);
}

if (!binDir || !outDir) {
  console.error('usage: node agents.test.mjs BIN_DIR OUT_DIR');
  process.exit(2);
}
if (!fs.existsSync(kChromium)) skip(kChromium + ' is missing (apt-get install chromium)');
let chromium;
try {
  ({chromium} = await import('playwright-core'));
} catch (e) {
  skip('playwright-core is not installed (scripts/install-deps --dev runs npm ci in tests/web)');
}
fs.mkdirSync(outDir, {recursive: true});

// ---- the programs

const children = new Set();
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'dravik-web-'));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

function start(program, args, env) {
  const child = spawn(path.join(binDir, program), args, {
    cwd: scratch, env: {...process.env, ...env}, stdio: ['ignore', 'pipe', 'pipe']});
  child.output = '';
  child.stdout.on('data', (d) => child.output += d);
  child.stderr.on('data', (d) => child.output += d);
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    children.delete(child);
    resolve(signal ? -1 : code);
  }));
  children.add(child);
  return child;
}

function stop(child) {
  if (children.has(child)) child.kill('SIGKILL');
}

async function within(ms, promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('timed out: ' + what)), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

async function startServer(dir) {
  const port = await freePort();
  const db = path.join(dir, 'dravik.db');
  const server = start('dravik-server', ['--listen', '127.0.0.1:' + port, '--db', db, '--samples',
    '--trust-reader', path.join(binDir, 'dvreader'),
    '--trust-comment', path.join(binDir, 'dvcomment')], {});
  for (let i = 0; i < 300; ++i) {
    const up = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => (c.end(), resolve(true)));
      c.on('error', () => resolve(false));
    });
    if (up) return {server, port, db};
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('dravik-server did not start: ' + server.output);
}

// The agent with the web frontend; resolves with the URL it prints.
async function startAgent(program, port, dir) {
  fs.mkdirSync(dir, {recursive: true});
  const agent = start(program, [], {
    KELD_OSK_FRONTEND: 'web',
    KELD_HOST_MAP: '127.0.0.1:8080=127.0.0.1:' + port,
    KELD_HOST_DATA_DIR: dir,
    KELD_DEBUG_LOG: path.join(dir, 'keld.log'),
  });
  for (let i = 0; i < 500; ++i) {
    const m = /osk: windows at (http:\/\/127\.0\.0\.1:[0-9]+\/\?token=[0-9a-f]+)\n/.exec(agent.output);
    if (m) return {agent, url: m[1]};
    if (!children.has(agent)) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(program + ' printed no URL: ' + agent.output);
}

// ---- checks

let failures = 0;
function check(ok, what) {
  if (!ok) {
    failures++;
    console.error('  not ok: ' + what);
  }
}

// The boxes of a window's elements in the page, and in the engine's own layout.
async function boxes(page, handle) {
  return page.$$eval('[data-window="' + handle + '"] [data-path]', (nodes) => nodes.map((n) => {
    const r = n.getBoundingClientRect();
    const [y, x, h, w] = (n.dataset.cell || '0,0,0,0').split(',').map(Number);
    return {path: n.dataset.path, kind: n.dataset.kind, id: n.dataset.id ?? null,
            page: {x: r.left, y: r.top, w: r.width, h: r.height}, cell: {x, y, w, h}};
  }));
}

// How b lies to a: above or below when they do not share a row, otherwise left or right,
// otherwise they overlap.
function relation(a, b, slack) {
  if (a.y + a.h <= b.y + slack) return 'above';
  if (b.y + b.h <= a.y + slack) return 'below';
  if (a.x + a.w <= b.x + slack) return 'left';
  if (b.x + b.w <= a.x + slack) return 'right';
  return 'overlap';
}

const kLeaves = new Set(['Text', 'TextBox', 'Button', 'CheckBox', 'RadioButton']);

// The page's layout against the engine's: every element inside its parent panel, the leaves
// (controls and texts) in the same order and places relative to one another, none of them
// overlapping.
function checkLayout(list, what) {
  const byPath = new Map(list.map((e) => [e.path, e]));
  check(list.length > 1, what + ': elements found');
  for (const e of list) {
    const parentPath = e.path.replace(/\.[0-9]+$/, '');
    const parent = byPath.get(parentPath);
    if (!parent || parent === e) continue;
    const p = parent.page, c = e.page;
    check(c.x >= p.x - 1 && c.y >= p.y - 1 && c.x + c.w <= p.x + p.w + 1 &&
          c.y + c.h <= p.y + p.h + 1,
          what + ': ' + e.path + ' (' + e.kind + ') lies inside ' + parentPath);
  }
  const leaves = list.filter((e) => kLeaves.has(e.kind) && e.cell.w > 0 && e.cell.h > 0 &&
                                    e.page.w > 0 && e.page.h > 0);
  check(leaves.length >= 2, what + ': controls found');
  for (let i = 0; i < leaves.length; ++i) {
    for (let j = i + 1; j < leaves.length; ++j) {
      const a = leaves[i], b = leaves[j];
      const engine = relation(a.cell, b.cell, 0), shown = relation(a.page, b.page, 0.5);
      check(shown !== 'overlap', what + ': ' + a.path + ' and ' + b.path + ' overlap');
      check(engine === shown, what + ': ' + b.path + ' lies ' + shown + ' of ' + a.path +
            ' in the page, ' + engine + ' in the engine');
    }
  }
}

function listComments(db) {
  const r = spawnSync(path.join(binDir, 'dravik-server'), ['list-comments', '--db', db],
                      {encoding: 'utf8'});
  return r.stdout + r.stderr;
}

async function open(browser, url) {
  const page = await browser.newPage({viewport: {width: 1280, height: 800}});
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // A request cut off by the agent's end (its last action's answer, a reconnect) is the
  // browser's network notice, not a script error: the page already takes the end as final.
  page.on('console', (m) => {
    const cut = /^Failed to load resource: net::ERR_(CONNECTION_REFUSED|EMPTY_RESPONSE|CONNECTION_RESET)/;
    if (m.type() === 'error' && !cut.test(m.text())) errors.push(m.text());
  });
  await page.goto(url);
  page.errors = errors;
  return page;
}

// ---- the tests

const tests = [];
function test(name, body) { tests.push({name, body}); }

test('a request without the token, or from another origin, is refused', async (ctx) => {
  const {url} = await startAgent('dvreader', ctx.port, path.join(scratch, 'refuse'));
  const origin = new URL(url).origin;
  const token = new URL(url).searchParams.get('token');
  const cases = [
    {what: 'page without token', path: '/', init: {}},
    {what: 'page with a wrong token', path: '/?token=' + '0'.repeat(token.length), init: {}},
    {what: 'script without token', path: '/page.js', init: {}},
    {what: 'push channel without token', path: '/events', init: {method: 'POST', headers: {Origin: origin}}},
    {what: 'action from another origin', path: '/action?token=' + token,
     init: {method: 'POST', headers: {Origin: 'http://evil.example'}, body: 'x=1'}},
    {what: 'push channel without an Origin', path: '/events?token=' + token, init: {method: 'POST'}},
    {what: 'page from another origin', path: '/?token=' + token,
     init: {headers: {Origin: 'http://127.0.0.1:1'}}},
  ];
  for (const c of cases) {
    const r = await fetch(origin + c.path, c.init);
    check(r.status === 403, c.what + ': status ' + r.status);
  }
  const page = await fetch(url);
  check(page.status === 200, 'the page with its token: ' + page.status);
  const policy = page.headers.get('content-security-policy') || '';
  check(/default-src 'self'/.test(policy) && !/unsafe-inline/.test(policy),
        'content security policy: ' + policy);
});

test('reader: entries shown, the box scrolls to the last entry, Close ends the agent', async (ctx) => {
  // A long entry, newest, so the box must scroll to show the oldest one at the end.
  const words = Array.from({length: 400}, (_, i) => 'word' + i).join(' ');
  const added = spawnSync(path.join(binDir, 'dravik-server'),
                          ['add-entry', '--db', ctx.db, '--title', 'A long entry', '--body', words],
                          {encoding: 'utf8'});
  check(added.status === 0, 'add-entry: ' + added.stdout + added.stderr);
  const {agent, url} = await startAgent('dvreader', ctx.port, path.join(scratch, 'reader'));
  const page = await open(ctx.browser, url);
  const entries = page.locator('[data-id="Entries"]');
  await entries.waitFor();
  await page.waitForFunction(() => document.querySelector('[data-id="Entries"]').value.length > 0);
  check(await page.locator('[data-window]').count() === 1, 'one window');
  check((await page.locator('.text').first().textContent()) === kTitle, 'the title');
  const text = await entries.inputValue();
  check(text.includes('Welcome to Dravik') && text.includes(kLastWords), 'the entries: ' + text);
  check(await entries.evaluate((n) => n.tagName) === 'TEXTAREA', 'a multi-line box');
  const metrics = () => entries.evaluate((n) => ({top: n.scrollTop, client: n.clientHeight,
                                                  height: n.scrollHeight}));
  let m = await metrics();
  check(m.height > m.client && m.top === 0, 'the text is longer than the box, shown from the top: ' + JSON.stringify(m));
  await entries.focus();
  await page.keyboard.press('Control+End');
  await page.waitForFunction(() => {
    const n = document.querySelector('[data-id="Entries"]');
    return n.scrollTop + n.clientHeight >= n.scrollHeight - 1;
  });
  m = await metrics();
  check(m.top > 0, 'scrolled to the last entry');
  checkLayout(await boxes(page, 1), 'reader window');
  await page.screenshot({path: path.join(outDir, 'web-reader.png')});
  await page.locator('[data-window="1"]').screenshot({path: path.join(outDir, 'web-reader-window.png')});

  // A second page is told the windows are in use.
  const second = await open(ctx.browser, url);
  await second.waitForFunction(() => /in use/.test(document.getElementById('banner').textContent));
  check(await second.locator('[data-window]').count() === 0, 'the second page shows no window');
  await second.close();

  // Tab leaves the text for Close; Enter presses it.
  await page.keyboard.press('Tab');
  check(await page.evaluate(() => document.activeElement.dataset.id) === 'Close', 'Tab to Close');
  await page.keyboard.press('Enter');
  const code = await within(10000, agent.exited, 'the reader to end');
  check(code === 0, 'the reader ended with ' + code + ': ' + agent.output);
  await page.waitForFunction(() => /ended/.test(document.getElementById('banner').textContent));
  check(page.errors.length === 0, 'no script errors: ' + page.errors.join('; '));
  await page.close();
});

test('comment: typed text, the message box over the form, a stored post', async (ctx) => {
  const {agent, url} = await startAgent('dvcomment', ctx.port, path.join(scratch, 'comment'));
  const page = await open(ctx.browser, url);
  const author = page.locator('[data-id="Author"]');
  const comment = page.locator('[data-id="Comment"]');
  await author.waitFor();
  check(await page.evaluate(() => document.activeElement.dataset.id) === 'Author',
        'the focus starts in the name');
  checkLayout(await boxes(page, 1), 'comment form');
  await page.screenshot({path: path.join(outDir, 'web-comment.png')});
  await page.locator('[data-window="1"]').screenshot({path: path.join(outDir, 'web-comment-window.png')});

  // An empty name: the message box, modal over the form.
  await comment.click();
  await page.keyboard.type('Hello <world> & caf\u00e9');
  await page.keyboard.press('Enter');
  await page.keyboard.type('second line');
  await page.locator('[data-id="Post"]').click();
  const box = page.locator('.modal [data-window]');
  await box.waitFor();
  check((await box.textContent()).includes('Enter your name.'), 'the box says "Enter your name."');
  check(await page.locator('[data-id="Post"]').isDisabled(), 'the form takes no input under the box');
  const handle = Number(await box.getAttribute('data-window'));
  checkLayout(await boxes(page, handle), 'message box');
  const over = await page.evaluate(() => {
    const b = document.querySelector('.modal').getBoundingClientRect();
    const f = document.querySelector('[data-window="1"]').getBoundingClientRect();
    const hit = document.elementFromPoint(f.left + 5, f.top + 5);
    return b.left <= f.left && b.top <= f.top && !!hit.closest('.modal');
  });
  check(over, 'the box covers the form');
  await page.screenshot({path: path.join(outDir, 'web-message-box.png')});
  check(await page.evaluate(() => document.activeElement.dataset.id) === 'Ok', 'the focus is on Ok');
  await page.keyboard.press('Enter');
  await box.waitFor({state: 'detached'});
  check((await comment.inputValue()) === 'Hello <world> & caf\u00e9\nsecond line',
        'the comment kept across the box');

  // A character beyond U+FFFF stays out of the field, with a note beside it.
  await author.click();
  await page.keyboard.type('Ada');
  await page.keyboard.insertText('\u{1F600}');
  await page.locator('.note').waitFor();
  check((await author.inputValue()) === 'Ada', 'the emoji is left out: ' + await author.inputValue());
  check((await page.locator('.note').textContent()).includes('beyond U+FFFF'), 'the note');
  await page.keyboard.type(' Lovelace');
  await page.locator('[data-id="Post"]').click();
  const done = page.locator('.modal [data-window]');
  await done.waitFor({timeout: 15000});
  check((await done.textContent()).includes('Your comment was posted.'),
        'posted: ' + await done.textContent());
  await page.keyboard.press('Enter');
  const code = await within(10000, agent.exited, 'the comment agent to end');
  check(code === 0, 'the comment agent ended with ' + code + ': ' + agent.output);
  const stored = listComments(ctx.db);
  check(stored.includes('name: Ada Lovelace') && stored.includes('Hello <world> & caf\u00e9'),
        'the comment is stored: ' + stored);
  check(page.errors.length === 0, 'no script errors: ' + page.errors.join('; '));
  await page.close();
});

// ---- running them

const began = Date.now();
let browser, server;
try {
  const s = await startServer(scratch);
  server = s.server;
  browser = await chromium.launch({executablePath: kChromium, headless: true,
                                   args: ['--no-sandbox']});
  for (const t of tests) {
    const before = failures;
    const t0 = Date.now();
    try {
      await within(40000, t.body({browser, port: s.port, db: s.db}), t.name);
    } catch (e) {
      failures++;
      console.error('  error: ' + (e.stack || e));
    }
    for (const c of [...children]) if (c !== server) stop(c);
    console.log((failures === before ? 'ok   ' : 'FAIL ') + t.name + ' (' + (Date.now() - t0) + ' ms)');
  }
} finally {
  if (browser) await browser.close();
  for (const c of [...children]) stop(c);
  fs.rmSync(scratch, {recursive: true, force: true});
}
console.log(failures ? failures + ' check(s) failed' : 'all passed',
            '(' + (Date.now() - began) + ' ms)');
process.exit(failures ? 1 : 0);
