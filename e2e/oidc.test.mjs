// Browser tests of OpenID Connect: the demo's application that signs in
// through the provider sso-oidc with a client library that is not ours
// (openid-client: discovery, the code flow with PKCE, the ID token checked
// against the provider's keys, /userinfo, RP-initiated logout), sharing one
// login at the login server with the demo's other two services.
//
// One browser profile, in order: it logs in through the application, the
// other services follow without a login, the application discovers the
// provider again, and the browser logs out through the end-session
// endpoint. The helpers and the demo's start are in demo.mjs.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Demo, kStartTimeout, kTestTimeout, root, totp } from './demo.mjs';

const demo = new Demo(path.join(process.env.SSO_E2E_ARTIFACTS || path.join(root, 'build', 'e2e'), 'oidc'));
let setup = null; // demo.json
let context = null; // the browser profile every test shares

before(
  async () => {
    await demo.start();
    setup = demo.setup;
  },
  { timeout: kStartTimeout + 40_000 },
);

after(() => demo.stop(), { timeout: 30_000 });

// Every page a test looks at is also checked for accessibility.
const screenshot = (page, name) => demo.checkedScreenshot(page, name);

// The rows of one of the application's two-column tables, as an object.
const tableOf = (page, selector) =>
  page
    .locator(`${selector} tr`)
    .evaluateAll((rows) => Object.fromEntries(rows.slice(1).map((r) => [r.cells[0].textContent, r.cells[1].textContent])));

// The application's record of its requests to the provider, oldest first.
const providerRequests = (page) =>
  page
    .locator('#provider-requests tr')
    .evaluateAll((rows) => rows.slice(1).map((r) => [...r.cells].slice(1).map((c) => c.textContent).join(' ')));

// Every page the browser lands on at the login server's password page.
function watchPasswordPages(page) {
  const seen = [];
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame() && frame.url().startsWith(`${setup.login_url}login`)) seen.push(frame.url());
  });
  return seen;
}

test('the OpenID Connect application logs a user in through the login server and shows the claims', { timeout: kTestTimeout }, async (t) => {
  if (!demo.guard(t)) return;
  const u = demo.user('demo2fa');
  context = await demo.newContext();
  const page = await context.newPage();

  // The application sends the browser to the provider, the provider to the
  // login server, which asks for the password on the provider's behalf.
  await page.goto(setup.oidc_app);
  assert.ok(page.url().startsWith(`${setup.login_url}login`), `landed on ${page.url()}`);
  assert.equal(await page.locator('.form-signin-service strong').textContent(), setup.oidc_service.replace(/^https:\/\//, ''));
  await page.fill('#inputUsername', u.name);
  await page.fill('#inputPassword', u.password);
  await page.click('button[type=submit]');
  await page.locator('#inputOTP').waitFor();
  await page.fill('#inputOTP', totp(u.totp_secret));
  await Promise.all([page.waitForURL(setup.oidc_app), page.click('#otpForm button[type=submit]')]);

  assert.equal(await page.locator('#user').textContent(), 'demo2fa');
  assert.equal(await page.locator('#issuer').textContent(), setup.oidc_issuer);
  // What openid-client accepted: an ID token of this provider for this
  // client and this login, signed by a key of the provider's key set.
  const claims = await tableOf(page, '#id-token-claims');
  assert.equal(claims.iss, setup.oidc_issuer);
  assert.equal(claims.aud, setup.oidc_client_id);
  assert.equal(claims.sub, 'demo2fa');
  assert.equal(claims.preferred_username, 'demo2fa');
  assert.equal(claims.groups, 'users, admins');
  for (const c of ['exp', 'iat', 'auth_time', 'nonce']) assert.ok(claims[c], `claim ${c}`);
  const userinfo = await tableOf(page, '#userinfo');
  assert.deepEqual(
    [userinfo.sub, userinfo.preferred_username, userinfo.groups],
    ['demo2fa', 'demo2fa', 'users, admins'],
  );
  const keys = await page.locator('#keys li').allTextContents();
  assert.ok(keys.length >= 1 && keys.every((k) => /^\S+ \((ES256 P-256|EdDSA Ed25519)\)$/.test(k)), `keys: ${keys}`);
  const requests = await providerRequests(page);
  for (const r of ['GET /.well-known/openid-configuration 200', 'POST /token 200', 'GET /jwks.json 200', 'GET /userinfo 200']) {
    assert.ok(requests.includes(r), `${r} in ${requests}`);
  }
  await screenshot(page, 'oidc-claims');
  assert.deepEqual(demo.takeConsoleErrors(), []);
});

test('the other two services get their tickets without a new login', { timeout: kTestTimeout }, async (t) => {
  if (!demo.guard(t)) return;
  assert.ok(context, 'needs the login of the first test');
  const page = await context.newPage();
  const passwordPages = watchPasswordPages(page);
  const [app, wiki] = setup.services;
  for (const service of [app, wiki]) {
    await page.goto(service);
    assert.ok(page.url().startsWith(service), `landed on ${page.url()}`);
    assert.equal(await page.locator('#user').textContent(), 'demo2fa');
  }
  assert.deepEqual(passwordPages, []);
  await page.close();
  assert.deepEqual(demo.takeConsoleErrors(), []);
});

test('refreshing discovery and keys, then signing in again without a password', { timeout: kTestTimeout }, async (t) => {
  if (!demo.guard(t)) return;
  assert.ok(context, 'needs the login of the first test');
  const page = await context.newPage();
  await page.goto(setup.oidc_app);
  const discovered = await page.locator('#discovered-at').textContent();
  const keyFetches = async () => (await providerRequests(page)).filter((r) => r === 'GET /jwks.json 200').length;
  const fetchedBefore = await keyFetches();

  await Promise.all([page.waitForURL(setup.oidc_app), page.click('#refresh')]);
  assert.equal(await page.locator('#discoveries').textContent(), '2');
  assert.notEqual(await page.locator('#discovered-at').textContent(), discovered);
  await page.locator('#keys-none').waitFor();

  // A new code flow: the login server still knows the browser, and the new
  // configuration fetches the provider's keys for the new ID token.
  const passwordPages = watchPasswordPages(page);
  await Promise.all([page.waitForURL(setup.oidc_app), page.click('#sign-in-again')]);
  assert.deepEqual(passwordPages, []);
  assert.equal(await page.locator('#user').textContent(), 'demo2fa');
  assert.ok((await page.locator('#keys li').count()) >= 1);
  assert.equal(await keyFetches(), fetchedBefore + 1);
  await page.close();
  assert.deepEqual(demo.takeConsoleErrors(), []);
});

test('logout through the end-session endpoint signs the browser out of every service', { timeout: kTestTimeout }, async (t) => {
  if (!demo.guard(t)) return;
  assert.ok(context, 'needs the login of the first test');
  const [app, wiki] = setup.services;
  const page = await context.newPage();
  await page.goto(setup.oidc_app);
  await Promise.all([page.waitForURL(`${setup.logout_url}**`), page.click('#logout')]);

  // The login server's logout page, reached through the provider, lists
  // the three services that got tickets: the two and the provider.
  const listed = await page.locator('form li').allTextContents();
  assert.deepEqual(listed.sort(), [app, wiki, setup.oidc_service].map((s) => s.replace(/^https:\/\//, '')).sort());
  await page.click('button[type=submit]');
  for (const i of [0, 1, 2]) await page.locator(`#status_${i}:text-is("OK")`).waitFor();
  await page.locator('#logoutResult:text-is("You are signed out of 3 services.")').waitFor();
  await screenshot(page, 'oidc-logout');
  assert.deepEqual(demo.takeConsoleErrors(), []);

  // Every service, the application too, asks for the password again.
  for (const service of [setup.oidc_app, app, wiki]) {
    await page.goto(service);
    assert.ok(page.url().startsWith(`${setup.login_url}login`), `${service} landed on ${page.url()}`);
    await page.locator('#inputUsername').waitFor();
  }
  assert.deepEqual(demo.takeConsoleErrors(), []);
  await context.close();
  context = null;
});
