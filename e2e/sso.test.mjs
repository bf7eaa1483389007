// Browser tests of the whole single sign-on, against the setup scripts/demo
// brings up (demo auth server, two demo services, the login server behind
// nginx), driven through Debian's chromium with a fresh profile.
//
// The helpers and the demo's start are in demo.mjs.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Demo, kStartTimeout, kTestTimeout, root, sleep, totp } from './demo.mjs';

const demo = new Demo(process.env.SSO_E2E_ARTIFACTS || path.join(root, 'build', 'e2e'));
let setup = null; // demo.json

const newContext = () => demo.newContext();
const takeConsoleErrors = () => demo.takeConsoleErrors();
const user = (name) => demo.user(name);

// Every page a test looks at is also checked for accessibility.
const screenshot = (page, name) => demo.checkedScreenshot(page, name);

// The code as authenticator apps show it, in two groups of three.
const spaced = (code) => `${code.slice(0, 3)} ${code.slice(3)}`;

// The demo's page for a service ("https://localhost:PORT/app/") and its name.
const serviceName = (url) => url.replace(/^https:\/\//, '');

before(
  async () => {
    await demo.start();
    setup = demo.setup;
  },
  { timeout: kStartTimeout + 40_000 },
);

after(() => demo.stop(), { timeout: 30_000 });

// --- the tests, in order: one browser profile logs in, then logs out -------------

let main = null; // the context of the logged-in browser

const guard = (t) => demo.guard(t);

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
  // The demo gives the device cookie a key: the device is remembered.
  assert.doesNotMatch(fs.readFileSync(path.join(demo.artifacts, 'demo.log'), 'utf8'), /error saving device manager session/);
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

test('the public port publishes no operational endpoint; a port clash names its setting', { timeout: kTestTimeout }, async (t) => {
  if (!guard(t)) return;
  const context = await newContext();
  try {
    for (const p of ['metrics', 'debug/vars', 'debug/pprof/']) {
      assert.equal((await context.request.get(`${setup.login_url}${p}`)).status(), 404, p);
    }
    assert.equal((await context.request.get(`${setup.login_url}health`)).status(), 200);
    // The operator reaches them on the login server's own port.
    assert.equal((await context.request.get(`http://127.0.0.1:${demo.ports.server}/metrics`)).status(), 200);
  } finally {
    await context.close();
  }

  // A second demo on the first one's ports stops before starting anything.
  const state = fs.mkdtempSync(path.join(demo.artifacts, 'clash-'));
  let failed = null;
  try {
    execFileSync(path.join(root, 'scripts', 'demo'), [], {
      cwd: root,
      stdio: ['ignore', 'pipe', 'pipe'],
      encoding: 'utf8',
      timeout: 30_000,
      env: {
        ...process.env,
        SSO_DEMO_DIR: state,
        SSO_DEMO_LOGIN_PORT: String(demo.ports.login),
        SSO_DEMO_SERVER_PORT: String(demo.ports.server),
      },
    });
  } catch (e) {
    failed = e;
  } finally {
    fs.rmSync(state, { recursive: true, force: true });
  }
  assert.ok(failed, 'the second demo started');
  assert.equal(failed.status, 1);
  assert.match(failed.stderr, new RegExp(`port ${demo.ports.login} on 127.0.0.1 is in use: set SSO_DEMO_LOGIN_PORT`));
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
  if (!demo.child) return t.skip('the demo did not start');
  await demo.closeBrowser();
  const members = () => {
    try {
      return execFileSync('pgrep', ['-g', String(demo.child.pid)], { encoding: 'utf8' }).trim().split('\n').filter(Boolean);
    } catch {
      return []; // pgrep exits 1 when nothing matches
    }
  };
  assert.ok(members().length >= 6, `the demo's processes: ${members()}`);
  process.kill(demo.child.pid, 'SIGTERM');
  const code = await Promise.race([demo.exited, sleep(15_000).then(() => 'timeout')]);
  assert.notEqual(code, 'timeout', 'scripts/demo did not exit within 15 seconds of SIGTERM');
  // The group's processes may take a moment to be reaped.
  const deadline = Date.now() + 5_000;
  while (members().length && Date.now() < deadline) await sleep(100);
  assert.deepEqual(members(), []);
  assert.ok(!fs.existsSync(path.join(demo.stateDir, 'demo.json')), 'demo.json removed on the way out');
});
