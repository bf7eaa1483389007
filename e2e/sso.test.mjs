// Browser tests of the whole single sign-on, against the setup scripts/demo
// brings up (demo auth server, two demo services, the login server behind
// nginx), driven through Debian's chromium with a fresh profile.
//
// Settings (environment):
//   SSO_DEMO_BIN        directory with the built programs (required; ctest sets it)
//   SSO_E2E_ARTIFACTS   where screenshots, logs and the demo state go
//   SSO_E2E_CHROMIUM    the browser binary; else chromium on PATH, else /usr/bin/chromium
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const { accessibilityViolations } = createRequire(import.meta.url)('./accessibility.cjs');

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const artifacts = path.resolve(process.env.SSO_E2E_ARTIFACTS || path.join(root, 'build', 'e2e'));
const stateDir = path.join(artifacts, 'state');
const bin = process.env.SSO_DEMO_BIN;

const kStartTimeout = 60_000; // the demo coming up (sanitized builds start slowly)
const kStepTimeout = 15_000; // one navigation or one element appearing
const kTestTimeout = 45_000;

let demo = null; // the scripts/demo child, leader of its own process group
let demoExited = null; // resolves with the exit code
let setup = null; // demo.json
let browser = null;
let skipReason = '';
const consoleErrors = []; // [page url, text], for every page of every context

// --- helpers ----------------------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function freePorts(n) {
  const ports = new Set();
  while (ports.size < n) ports.add(await freePort());
  return [...ports];
}

function findChromium() {
  if (process.env.SSO_E2E_CHROMIUM) return process.env.SSO_E2E_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir || '.', 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {}
  }
  return '/usr/bin/chromium';
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// RFC 6238 with SHA-1, 30-second steps, six digits.
function totp(base32Secret, now = Date.now()) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of base32Secret.replace(/=+$/, '').toUpperCase()) {
    const v = alphabet.indexOf(c);
    assert.ok(v >= 0, 'bad base32 secret');
    bits += v.toString(2).padStart(5, '0');
  }
  const key = Buffer.alloc(Math.floor(bits.length / 8));
  for (let i = 0; i < key.length; i++) key[i] = parseInt(bits.slice(i * 8, i * 8 + 8), 2);
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(now / 1000 / 30)));
  const mac = crypto.createHmac('sha1', key).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  const code = (mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000;
  return String(code).padStart(6, '0');
}

// Stops the demo: SIGTERM to its process group, SIGKILL after 10 seconds.
async function stopDemo() {
  if (!demo || demo.exitCode !== null || demo.signalCode !== null) return;
  try {
    process.kill(-demo.pid, 'SIGTERM');
  } catch {}
  const exited = await Promise.race([demoExited, sleep(10_000).then(() => 'timeout')]);
  try {
    // Whatever is left of the group, also after a clean exit.
    process.kill(-demo.pid, 'SIGKILL');
  } catch {}
  if (exited === 'timeout') await Promise.race([demoExited, sleep(2_000)]);
}

async function newContext() {
  // The demo's certificate is self-signed.
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  context.setDefaultTimeout(kStepTimeout);
  context.setDefaultNavigationTimeout(kStepTimeout);
  context.on('page', watchPage);
  return context;
}

function watchPage(page) {
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    // For a failed load, the location is the resource. The browser's own
    // favicon probe is no resource of the page (and no server has one).
    const where = msg.location().url || page.url();
    if (new URL(where).pathname === '/favicon.ico') return;
    consoleErrors.push([where, msg.text()]);
  });
  page.on('pageerror', (err) => consoleErrors.push([page.url(), String(err)]));
  // Names the resource behind a console's "Failed to load resource".
  page.on('response', (r) => {
    if (r.status() >= 400) consoleErrors.push([r.url(), `HTTP ${r.status()}`]);
  });
}

function takeConsoleErrors() {
  return consoleErrors.splice(0, consoleErrors.length);
}

// Every page a test looks at is also checked against WCAG 2.2 A and AA,
// at the test's viewport and at a phone's.
async function screenshot(page, name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
  assert.deepEqual(await accessibilityViolations(page), [], `${name}: WCAG A/AA violations`);
  const size = page.viewportSize();
  await page.setViewportSize({ width: 390, height: 844 });
  assert.deepEqual(await accessibilityViolations(page), [], `${name} at 390x844: WCAG A/AA violations`);
  await page.setViewportSize(size);
}

// The code as authenticator apps show it, in two groups of three.
const spaced = (code) => `${code.slice(0, 3)} ${code.slice(3)}`;

function user(name) {
  const u = setup.users.find((x) => x.name === name);
  assert.ok(u, `demo user ${name}`);
  return u;
}

// The demo's page for a service ("https://localhost:PORT/app/") and its name.
const serviceName = (url) => url.replace(/^https:\/\//, '');

// --- the demo, once for all tests ----------------------------------------------

async function startDemo() {
  assert.ok(bin, 'SSO_DEMO_BIN must name the directory of the built programs');
  fs.rmSync(stateDir, { recursive: true, force: true });
  fs.mkdirSync(stateDir, { recursive: true });
  for (const f of fs.readdirSync(artifacts)) if (f.endsWith('.png')) fs.rmSync(path.join(artifacts, f));

  const [login, server, app, wiki, gate, wikiApp] = await freePorts(6);
  const log = fs.openSync(path.join(artifacts, 'demo.log'), 'w');
  demo = spawn(path.join(root, 'scripts', 'demo'), [], {
    cwd: root,
    detached: true, // its own process group, so that nothing it starts survives us
    // Our end of its standard input closes when we end, however we end.
    stdio: ['pipe', log, log],
    env: {
      ...process.env,
      SSO_DEMO_BIN: bin,
      SSO_DEMO_STOP_ON_EOF: '1',
      SSO_DEMO_DIR: stateDir,
      SSO_DEMO_LOGIN_PORT: String(login),
      SSO_DEMO_SERVER_PORT: String(server),
      SSO_DEMO_APP_PORT: String(app),
      SSO_DEMO_WIKI_PORT: String(wiki),
      SSO_DEMO_GATE_PORT: String(gate),
      SSO_DEMO_WIKI_APP_PORT: String(wikiApp),
    },
  });
  fs.closeSync(log);
  demoExited = new Promise((resolve) =>
    demo.on('exit', (code, signal) => {
      demo.stdin.destroy();
      resolve(code ?? signal);
    }),
  );
  process.on('exit', () => {
    try {
      process.kill(-demo.pid, 'SIGKILL');
    } catch {}
  });

  const demoJSON = path.join(stateDir, 'demo.json');
  const deadline = Date.now() + kStartTimeout;
  while (!fs.existsSync(demoJSON)) {
    if (demo.exitCode !== null || demo.signalCode !== null) {
      assert.fail(`scripts/demo exited early:\n${fs.readFileSync(path.join(artifacts, 'demo.log'), 'utf8')}`);
    }
    assert.ok(Date.now() < deadline, 'scripts/demo did not write demo.json within 60 seconds; see demo.log');
    await sleep(100);
  }
  setup = JSON.parse(fs.readFileSync(demoJSON, 'utf8'));

  // A login server built without its web front end answers /login with 404.
  const probe = await fetch(`http://127.0.0.1:${server}/login`, { redirect: 'manual', signal: AbortSignal.timeout(5000) });
  if (probe.status === 404) {
    skipReason = 'the login server has no web front end yet (/login answers 404)';
    return;
  }

  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  browser = await chromium.launch({ executablePath: findChromium(), headless: true, args, timeout: 30_000 });
}

before(startDemo, { timeout: kStartTimeout + 40_000 });

after(
  async () => {
    if (browser) await Promise.race([browser.close(), sleep(10_000)]);
    await stopDemo();
  },
  { timeout: 30_000 },
);

// --- the tests, in order: one browser profile logs in, then logs out -------------

let main = null; // the context of the logged-in browser

function guard(t) {
  if (skipReason) {
    t.skip(skipReason);
    return false;
  }
  return true;
}

test('whole login: password, one-time code, service page with user and groups', { timeout: kTestTimeout }, async (t) => {
  if (!guard(t)) return;
  const [app] = setup.services;
  const u = user('demo2fa');
  main = await newContext();
  const page = await main.newPage();

  await page.goto(app);
  assert.ok(page.url().startsWith(`${setup.login_url}login`), `landed on ${page.url()}`);
  await page.locator('#inputUsername').waitFor();
  // Bootstrap's style sheet passed its integrity check and the policy.
  const button = page.locator('button[type=submit]');
  // (signin.css darkens its blue for contrast.)
  assert.equal(await button.evaluate((b) => getComputedStyle(b).backgroundColor), 'rgb(0, 86, 179)');
  assert.equal(await page.locator('.form-signin-service strong').textContent(), serviceName(app));
  await screenshot(page, 'password');
  await page.fill('#inputUsername', u.name);
  await page.fill('#inputPassword', u.password);
  await page.click('button[type=submit]');

  await page.locator('#inputOTP').waitFor();
  await screenshot(page, 'otp');
  await page.fill('#inputOTP', totp(u.totp_secret));
  await Promise.all([page.waitForURL(`${app}**`), page.click('#otpForm button[type=submit]')]);

  assert.equal(await page.locator('#user').textContent(), 'demo2fa');
  assert.equal(await page.locator('#groups').textContent(), 'users, admins');
  await screenshot(page, 'service');
  assert.deepEqual(takeConsoleErrors(), []);
});

test('a second service gets a ticket without a new login', { timeout: kTestTimeout }, async (t) => {
  if (!guard(t)) return;
  assert.ok(main, 'needs the login of the first test');
  const [, wiki] = setup.services;
  const page = await main.newPage();
  await page.goto(wiki);
  assert.ok(page.url().startsWith(wiki), `landed on ${page.url()}`);
  assert.equal(await page.locator('#user').textContent(), 'demo2fa');
  // The wiki asks for admins only.
  assert.equal(await page.locator('#groups').textContent(), 'admins');
  // It is a plain application behind nginx and sso-gate: the identity came
  // in request headers.
  assert.deepEqual(setup.gated, [wiki]);
  assert.match(await page.locator('table').textContent(), /X-Remote-User\s*demo2fa/);
  await page.close();
  assert.deepEqual(takeConsoleErrors(), []);
});

test('a wrong password shows the error and keeps the user name', { timeout: kTestTimeout }, async (t) => {
  if (!guard(t)) return;
  const context = await newContext();
  try {
    const page = await context.newPage();
    await page.goto(setup.services[0]);
    await page.fill('#inputUsername', 'demo');
    await page.fill('#inputPassword', `${user('demo').password}-wrong`);
    await page.click('button[type=submit]');
    await page.getByText('Authentication failed.').waitFor();
    assert.equal(await page.inputValue('#inputUsername'), 'demo');
    assert.equal(await page.inputValue('#inputPassword'), '');
    await screenshot(page, 'password-failed');
    assert.deepEqual(takeConsoleErrors(), []);
  } finally {
    await context.close();
  }
});

test('two tabs each land on their own service; a code typed with spaces', { timeout: kTestTimeout }, async (t) => {
  if (!guard(t)) return;
  const [app, wiki] = setup.services;
  const u = user('demo2fa');
  const context = await newContext();
  try {
    // Both tabs show the password page before either signs in: they share
    // the browser's one login state.
    const tabA = await context.newPage();
    await tabA.goto(app);
    await tabA.locator('#inputUsername').waitFor();
    const tabB = await context.newPage();
    await tabB.goto(wiki);
    assert.equal(await tabB.locator('.form-signin-service strong').textContent(), serviceName(wiki));

    await tabB.fill('#inputUsername', u.name);
    await tabB.fill('#inputPassword', u.password);
    await tabB.click('button[type=submit]');
    await tabB.locator('#inputOTP').waitFor();
    // The next step's code: the first test may have used this step's.
    await tabB.fill('#inputOTP', spaced(totp(u.totp_secret, Date.now() + 30_000)));
    await Promise.all([tabB.waitForURL(`${wiki}**`), tabB.click('#otpForm button[type=submit]')]);
    assert.equal(await tabB.locator('#user').textContent(), 'demo2fa');

    // Tab A's form, sent after tab B signed in, goes to its own service.
    const other = user('demo');
    await tabA.fill('#inputUsername', other.name);
    await tabA.fill('#inputPassword', other.password);
    await Promise.all([tabA.waitForURL(`${app}**`), tabA.click('button[type=submit]')]);
    assert.equal(await tabA.locator('#user').textContent(), 'demo');
    assert.deepEqual(takeConsoleErrors(), []);
  } finally {
    await context.close();
  }
});

test('the code page offers a way back to the password page', { timeout: kTestTimeout }, async (t) => {
  if (!guard(t)) return;
  const [app] = setup.services;
  const context = await newContext();
  try {
    const page = await context.newPage();
    await page.goto(app);
    await page.fill('#inputUsername', 'demo2fa');
    await page.fill('#inputPassword', user('demo2fa').password);
    await page.click('button[type=submit]');
    await page.locator('#inputOTP').waitFor();
    await page.click('text=Sign in as someone else');
    await page.locator('#inputUsername').waitFor();
    assert.equal(await page.inputValue('#inputUsername'), '');
    // Another user, without a second factor, and the login's destination kept.
    const other = user('demo');
    await page.fill('#inputUsername', other.name);
    await page.fill('#inputPassword', other.password);
    await Promise.all([page.waitForURL(`${app}**`), page.click('button[type=submit]')]);
    assert.equal(await page.locator('#user').textContent(), 'demo');
    assert.deepEqual(takeConsoleErrors(), []);
  } finally {
    await context.close();
  }
});

test('refusals are pages for a browser: an unknown service, a missing group', { timeout: kTestTimeout }, async (t) => {
  if (!guard(t)) return;
  const [app, wiki] = setup.services;
  const context = await newContext();
  try {
    const page = await context.newPage();
    // Refused at once, before any password is asked for.
    const refused = await page.goto(
      `${setup.login_url}?s=evil.example.com%2F&d=https%3A%2F%2Fevil.example.com%2F&n=x`,
    );
    assert.equal(refused.status(), 400);
    assert.equal(await page.title(), 'Error: Bad Request');
    assert.equal(await page.locator('p.error').textContent(), 'unauthorized service');
    await screenshot(page, 'error-unknown-service');
    // The browser's own note of the status, and the response itself.
    const only = (status) => (errors) => errors.length > 0 && errors.every(([, text]) => text.includes(String(status)));
    assert.ok(only(400)(takeConsoleErrors()));

    // The user "demo" is not in the wiki's group: the service is known, so
    // the page leads back to it.
    await page.goto(app);
    await page.fill('#inputUsername', 'demo');
    await page.fill('#inputPassword', user('demo').password);
    await Promise.all([page.waitForURL(`${app}**`), page.click('button[type=submit]')]);
    const forbidden = await page.goto(wiki);
    assert.equal(forbidden.status(), 403);
    assert.equal(await page.locator('h1').textContent(), 'Forbidden');
    assert.equal(await page.locator(`a[href="${wiki}"]`).textContent(), `Return to ${serviceName(wiki)}`);
    await screenshot(page, 'error-forbidden');
    assert.ok(only(403)(takeConsoleErrors()));
  } finally {
    await context.close();
  }
});

test('logout: both services listed, both logged out by the page, sessions gone', { timeout: kTestTimeout }, async (t) => {
  if (!guard(t)) return;
  assert.ok(main, 'needs the login of the first test');
  const [app, wiki] = setup.services;
  const page = await main.newPage();
  await page.goto(setup.logout_url);
  const listed = await page.locator('form li').allTextContents();
  assert.deepEqual(listed, [serviceName(app), serviceName(wiki)]);
  await screenshot(page, 'logout-confirm');

  const logoutCalls = [];
  page.on('response', (r) => {
    if (r.url().endsWith('/sso_logout')) logoutCalls.push([r.url(), r.status()]);
  });
  await page.click('button[type=submit]');
  for (const i of [0, 1]) {
    await page.locator(`#status_${i}:text-is("OK")`).waitFor();
  }
  await page.locator('#logoutResult:text-is("You are signed out of 2 services.")').waitFor();
  await screenshot(page, 'logout');
  assert.deepEqual(logoutCalls.sort(), [[`${app}sso_logout`, 200], [`${wiki}sso_logout`, 200]].sort());
  assert.deepEqual(takeConsoleErrors(), []);

  // Neither service has a session any more, nor has the login server: both
  // send the browser to the password page.
  for (const service of [app, wiki]) {
    await page.goto(service);
    assert.ok(page.url().startsWith(`${setup.login_url}login`), `${service} landed on ${page.url()}`);
    await page.locator('#inputUsername').waitFor();
  }
  assert.deepEqual(takeConsoleErrors(), []);
});

test('scripts/demo stops everything it started on SIGTERM', { timeout: kTestTimeout }, async (t) => {
  if (!demo) return t.skip('the demo did not start');
  if (browser) {
    await Promise.race([browser.close(), sleep(10_000)]);
    browser = null;
  }
  const members = () => {
    try {
      return execFileSync('pgrep', ['-g', String(demo.pid)], { encoding: 'utf8' }).trim().split('\n').filter(Boolean);
    } catch {
      return []; // pgrep exits 1 when nothing matches
    }
  };
  assert.ok(members().length >= 6, `the demo's processes: ${members()}`);
  process.kill(demo.pid, 'SIGTERM');
  const code = await Promise.race([demoExited, sleep(15_000).then(() => 'timeout')]);
  assert.notEqual(code, 'timeout', 'scripts/demo did not exit within 15 seconds of SIGTERM');
  // The group's processes may take a moment to be reaped.
  const deadline = Date.now() + 5_000;
  while (members().length && Date.now() < deadline) await sleep(100);
  assert.deepEqual(members(), []);
  assert.ok(!fs.existsSync(path.join(stateDir, 'demo.json')), 'demo.json removed on the way out');
});
