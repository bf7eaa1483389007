// Browser tests of the security-key step, with Chromium's virtual
// authenticators (the DevTools protocol's WebAuthn domain, through a CDP
// session of playwright-core): a key registered the U2F way for the login
// server's application id, a key registered through the demo's
// registration page, and the answers the demo auth server must refuse.
//
// Before the demo starts, the test writes a U2F key of its own for the
// user demokey into the demo's keys file, as an auth server would hold a
// key registered through the U2F API.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Demo, kStartTimeout, kStepTimeout, kTestTimeout, root, sleep } from './demo.mjs';

const demo = new Demo(path.join(process.env.SSO_E2E_ARTIFACTS || path.join(root, 'build', 'e2e'), 'keys'));

const b64url = (buf) => Buffer.from(buf).toString('base64url');

// A software key pair as a U2F registration would have left it.
function newKey() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const spki = publicKey.export({ type: 'spki', format: 'der' });
  return {
    handle: crypto.randomBytes(32),
    point: spki.subarray(spki.length - 65), // the uncompressed point ends the P-256 SPKI
    pkcs8: privateKey.export({ type: 'pkcs8', format: 'der' }).toString('base64'),
  };
}

const u2fKey = newKey();
let appId = ''; // the login server's origin, as the demo configures it
let replayable = ''; // the "u2f_response" of the first login

before(
  () =>
    demo.start((stateDir, ports) => {
      appId = `https://localhost:${ports.login}`;
      fs.writeFileSync(
        path.join(stateDir, 'keys.yml'),
        [
          'keys:',
          '  - user: demokey',
          '    version: U2F_V2',
          `    key_handle: ${b64url(u2fKey.handle)}`,
          `    public_key: ${b64url(u2fKey.point)}`,
          `    app_id: ${appId}`,
          '',
        ].join('\n'),
      );
    }),
  { timeout: kStartTimeout + 40_000 },
);

after(() => demo.stop(), { timeout: 30_000 });

// A virtual authenticator for `page`: "u2f" stands for a key of the U2F
// era, "ctap2" for a current security key or a passkey provider.
async function addAuthenticator(context, page, protocol) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol,
      transport: 'usb',
      hasResidentKey: protocol === 'ctap2',
      hasUserVerification: protocol === 'ctap2',
      isUserVerified: true,
      automaticPresenceSimulation: true,
    },
  });
  return {
    cdp,
    id: authenticatorId,
    // The U2F-registered key; a U2F credential is scoped to the hash of the
    // application id, which the protocol's rpId stands for.
    addU2FKey: (pkcs8, signCount) =>
      cdp.send('WebAuthn.addCredential', {
        authenticatorId,
        credential: {
          credentialId: u2fKey.handle.toString('base64'),
          isResidentCredential: false,
          rpId: appId,
          privateKey: pkcs8,
          signCount,
        },
      }),
    clear: () => cdp.send('WebAuthn.clearCredentials', { authenticatorId }),
  };
}

// Opens the app in `page`, logs in with the password and gives the
// challenge of the key step that answers it. The answer is read on its way
// to the page (a key that signs at once takes the page on before it could
// be looked at); every other request goes through untouched.
async function passwordStep(page, name) {
  let captured;
  const answered = new Promise((resolve) => (captured = resolve));
  let seen = false;
  const intercept = async (route) => {
    if (seen || route.request().method() !== 'POST') return route.continue();
    seen = true;
    const response = await route.fetch({ maxRedirects: 0 });
    captured(await response.text());
    await route.fulfill({ response });
  };
  await page.route('**/login', intercept);
  try {
    await page.goto(demo.setup.services[0]);
    await page.fill('#inputUsername', name);
    await page.fill('#inputPassword', demo.user(name).password);
    await page.click('button[type=submit]');
    const html = await answered;
    assert.match(html, /id="u2fForm"/, 'the password step leads to the key step');
    const quote = '(?:"|&quot;|&#34;|&#x22;)';
    const found = html.match(new RegExp(`challenge${quote}\\s*:\\s*${quote}([A-Za-z0-9_-]+)`));
    assert.ok(found, 'the key step carries a challenge');
    return found[1];
  } finally {
    await page.unroute('**/login', intercept);
  }
}

async function challengeOf(page) {
  const request = JSON.parse(await page.locator('meta[name="u2f_request"]').getAttribute('value'));
  return request.challenge;
}

// Waits for the failure notice of a refused answer; the page offers the
// same challenge again, and asks the key only when told to.
async function expectRefused(page, challenge) {
  await page.getByText('Authentication failed.').waitFor();
  assert.equal(await challengeOf(page), challenge);
  await page.locator('#u2fRetry').waitFor();
}

// The demo's log reaches its file through a pipe: a line may land a little
// after the page that it explains.
async function waitForLog(pattern) {
  const deadline = Date.now() + kStepTimeout;
  for (;;) {
    const log = fs.readFileSync(path.join(demo.artifacts, 'demo.log'), 'utf8');
    if (pattern.test(log)) return;
    assert.ok(Date.now() < deadline, `demo.log has no line matching ${pattern}`);
    await sleep(100);
  }
}

async function expectLoggedIn(page, name) {
  await page.waitForURL(`${demo.setup.services[0]}**`);
  assert.equal(await page.locator('#user').textContent(), name);
}

test('a key registered the U2F way logs in through WebAuthn with the appid extension', { timeout: kTestTimeout }, async (t) => {
  if (!demo.guard(t)) return;
  const context = await demo.newContext();
  try {
    const page = await context.newPage();
    const key = await addAuthenticator(context, page, 'u2f');
    await key.addU2FKey(u2fKey.pkcs8, 0);
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/login')) {
        replayable = new URLSearchParams(r.postData() || '').get('u2f_response') || replayable;
      }
    });
    await passwordStep(page, 'demokey');
    await expectLoggedIn(page, 'demokey');
    const sent = JSON.parse(replayable);
    assert.deepEqual(Object.keys(sent).sort(), ['clientData', 'keyHandle', 'signatureData']);
    assert.equal(sent.keyHandle, b64url(u2fKey.handle));
    const clientData = JSON.parse(Buffer.from(sent.clientData, 'base64url'));
    assert.equal(clientData.type, 'webauthn.get');
    assert.equal(clientData.origin, appId);
    await demo.screenshot(page, 'key-service');
    assert.deepEqual(demo.takeConsoleErrors(), []);
  } finally {
    await context.close();
  }
});

test('a replayed answer is refused and the same challenge stays good', { timeout: kTestTimeout }, async (t) => {
  if (!demo.guard(t)) return;
  assert.ok(replayable, 'needs the answer of the first test');
  const context = await demo.newContext();
  try {
    const page = await context.newPage();
    const key = await addAuthenticator(context, page, 'u2f'); // holds no key yet
    const challenge = await passwordStep(page, 'demokey');
    await page.locator('#u2fRetry').waitFor(); // no key answered
    await page.evaluate((answer) => {
      document.getElementById('u2fResponseField').value = answer;
      document.getElementById('u2fForm').submit();
    }, replayable);
    await expectRefused(page, challenge);
    await demo.screenshot(page, 'key-refused');

    await key.addU2FKey(u2fKey.pkcs8, 100);
    await page.click('#u2fRetry');
    await expectLoggedIn(page, 'demokey');
    assert.deepEqual(demo.takeConsoleErrors(), []);
  } finally {
    await context.close();
  }
});

test('a wrong key is refused; the right one then logs in with the same challenge', { timeout: kTestTimeout }, async (t) => {
  if (!demo.guard(t)) return;
  const context = await demo.newContext();
  try {
    const page = await context.newPage();
    const key = await addAuthenticator(context, page, 'u2f');
    // The registered key handle, but another private key behind it.
    await key.addU2FKey(newKey().pkcs8, 200);
    const challenge = await passwordStep(page, 'demokey');
    await expectRefused(page, challenge);

    await key.clear();
    await key.addU2FKey(u2fKey.pkcs8, 300);
    await page.click('#u2fRetry');
    await expectLoggedIn(page, 'demokey');
    assert.deepEqual(demo.takeConsoleErrors(), []);
  } finally {
    await context.close();
  }
});

test('a cancelled prompt shows why and offers the same challenge again', { timeout: kTestTimeout }, async (t) => {
  if (!demo.guard(t)) return;
  const context = await demo.newContext();
  try {
    const page = await context.newPage();
    // A key that holds no registration: the browser answers NotAllowedError,
    // as it does for a cancelled or timed-out prompt.
    const key = await addAuthenticator(context, page, 'u2f');
    let posts = 0;
    page.on('request', (r) => {
      if (r.method() === 'POST') posts++;
    });
    await passwordStep(page, 'demokey');
    const before = posts;
    await page.locator('#u2fRetry').waitFor();
    assert.match(await page.locator('#u2fMsg').textContent(), /cancelled, timed out, or no registered key answered \(NotAllowedError\)/);
    assert.equal(posts, before, 'nothing was sent to the server');
    await demo.screenshot(page, 'key-cancelled');

    await key.addU2FKey(u2fKey.pkcs8, 400);
    await page.click('#u2fRetry');
    await expectLoggedIn(page, 'demokey');
    assert.deepEqual(demo.takeConsoleErrors(), []);
  } finally {
    await context.close();
  }
});

test('a counter that goes back is refused (a cloned key)', { timeout: kTestTimeout }, async (t) => {
  if (!demo.guard(t)) return;
  const context = await demo.newContext();
  try {
    const page = await context.newPage();
    const key = await addAuthenticator(context, page, 'u2f');
    await key.addU2FKey(u2fKey.pkcs8, 10); // the server saw 401
    const challenge = await passwordStep(page, 'demokey');
    await expectRefused(page, challenge);
    await waitForLog(/user="demokey".*error \(key: counter did not grow/);
    assert.deepEqual(demo.takeConsoleErrors(), []);
  } finally {
    await context.close();
  }
});

test('a key registered on the demo page logs in', { timeout: kTestTimeout }, async (t) => {
  if (!demo.guard(t)) return;
  const context = await demo.newContext();
  try {
    const page = await context.newPage();
    await addAuthenticator(context, page, 'ctap2');
    await page.goto(demo.setup.register_url);
    await page.fill('#inputUsername', 'demo');
    await page.fill('#inputPassword', demo.user('demo').password);
    await page.click('#registerButton');
    await page.getByText('The key is registered: log in as demo with it.').waitFor();
    await demo.screenshot(page, 'key-registered');
    const keys = fs.readFileSync(path.join(demo.stateDir, 'keys.yml'), 'utf8');
    assert.match(keys, /user: "demo"\n\s+version: WebAuthn\n[\s\S]*rp_id: localhost/);

    // The same browser holds the new credential: the key step asks for it
    // with the login server's host as the relying party.
    await passwordStep(page, 'demo');
    await expectLoggedIn(page, 'demo');

    // Registering again takes more than the password now.
    await page.goto(demo.setup.register_url);
    await page.fill('#inputUsername', 'demo');
    await page.fill('#inputPassword', demo.user('demo').password);
    await page.click('#registerButton');
    await page.getByText('demo already has a key').waitFor();
    // The refusal is a 403 of the page's own request, not a page error.
    assert.deepEqual(
      demo.takeConsoleErrors().filter(([, text]) => text !== 'HTTP 403' && !/403/.test(text)),
      [],
    );
  } finally {
    await context.close();
  }
});
