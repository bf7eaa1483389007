// The demo's OpenID Connect application against a small provider of the
// test's own (HTTPS on loopback, ES256 ID tokens): what the library and our
// wiring of it accept and refuse, and what the page shows.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { RelyingParty } from './relying_party.mjs';
import { ProviderFetch } from './provider_fetch.mjs';
import { CookieSealer } from './sealed_cookie.mjs';

const b64u = (v) => Buffer.from(typeof v === 'string' ? v : JSON.stringify(v)).toString('base64url');
const s256 = (v) => crypto.createHash('sha256').update(v).digest('base64url');

function newKey(kid) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  return { kid, privateKey, jwk: { ...publicKey.export({ format: 'jwk' }), kid, alg: 'ES256', use: 'sig' } };
}

function signJwt(key, claims) {
  const input = `${b64u({ alg: 'ES256', kid: key.kid, typ: 'JWT' })}.${b64u(claims)}`;
  const sig = crypto.sign('sha256', Buffer.from(input), { key: key.privateKey, dsaEncoding: 'ieee-p1363' });
  return `${input}.${sig.toString('base64url')}`;
}

// A provider with one confidential client. `faults` changes what it
// answers, one case at a time.
class FakeProvider {
  constructor(tls) {
    this.tls = tls;
    this.clientId = 'demo-client';
    this.clientSecret = 'the-secret';
    this.keys = [newKey('k1')];
    this.signingKey = this.keys[0];
    this.codes = new Map();
    this.tokens = new Map();
    this.faults = {};
    this.seen = []; // [method, path] of every request
    this.exchanges = []; // what /token received
  }

  async start() {
    this.server = https.createServer(this.tls, (req, res) => this.#serve(req, res));
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.issuer = `https://127.0.0.1:${this.server.address().port}/`;
  }

  stop() {
    this.server.closeAllConnections();
    this.server.close();
  }

  #json(res, status, value) {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(typeof value === 'string' ? value : JSON.stringify(value));
  }

  async #serve(req, res) {
    const url = new URL(req.url, this.issuer);
    this.seen.push([req.method, url.pathname]);
    let body = '';
    for await (const chunk of req) body += chunk;
    const p = url.searchParams;
    switch (url.pathname) {
      case '/.well-known/openid-configuration':
        return this.#json(res, 200, {
          issuer: this.issuer,
          authorization_endpoint: `${this.issuer}authorize`,
          token_endpoint: `${this.issuer}token`,
          userinfo_endpoint: `${this.issuer}userinfo`,
          jwks_uri: `${this.issuer}jwks.json`,
          end_session_endpoint: `${this.issuer}end_session`,
          response_types_supported: ['code'],
          subject_types_supported: ['public'],
          id_token_signing_alg_values_supported: ['ES256'],
          code_challenge_methods_supported: ['S256'],
          token_endpoint_auth_methods_supported: ['client_secret_basic'],
          authorization_response_iss_parameter_supported: true,
        });
      case '/jwks.json':
        if (this.faults.hugeKeys) return this.#json(res, 200, { keys: [], pad: 'x'.repeat(300 * 1024) });
        return this.#json(res, 200, { keys: this.keys.map((k) => k.jwk) });
      case '/authorize': {
        this.authorized = Object.fromEntries(p);
        const back = new URL(p.get('redirect_uri'));
        back.searchParams.set('state', p.get('state'));
        back.searchParams.set('iss', this.faults.iss ?? this.issuer);
        if (this.faults.refuse) {
          back.searchParams.set('error', 'access_denied');
          back.searchParams.set('error_description', 'the user is not in a group of this client');
        } else {
          const code = crypto.randomBytes(16).toString('base64url');
          this.codes.set(code, Object.fromEntries(p));
          back.searchParams.set('code', code);
        }
        res.writeHead(302, { Location: back.href });
        return res.end();
      }
      case '/token': {
        const form = new URLSearchParams(body);
        const [scheme, basic] = (req.headers.authorization || '').split(' ');
        const [id, secret] = Buffer.from(basic || '', 'base64').toString().split(':').map(decodeURIComponent);
        this.exchanges.push({ scheme, id, secret, form: Object.fromEntries(form) });
        const grant = this.codes.get(form.get('code'));
        this.codes.delete(form.get('code'));
        if (scheme !== 'Basic' || id !== this.clientId || secret !== this.clientSecret) {
          return this.#json(res, 401, { error: 'invalid_client' });
        }
        if (!grant || grant.redirect_uri !== form.get('redirect_uri') || s256(form.get('code_verifier') || '') !== grant.code_challenge) {
          return this.#json(res, 400, { error: 'invalid_grant' });
        }
        const now = Math.floor(Date.now() / 1000);
        const claims = {
          iss: this.issuer,
          sub: 'alice',
          aud: this.clientId,
          exp: now + 300,
          iat: now,
          auth_time: now,
          nonce: grant.nonce,
          azp: this.clientId,
          preferred_username: 'alice',
          groups: ['users', 'admins'],
          ...this.faults.claims,
        };
        const access = crypto.randomBytes(16).toString('base64url');
        this.tokens.set(access, claims.sub);
        const key = this.faults.unpublishedKey ? newKey(this.signingKey.kid) : this.signingKey;
        return this.#json(res, 200, { access_token: access, token_type: 'Bearer', expires_in: 300, id_token: signJwt(key, claims) });
      }
      case '/userinfo': {
        const sub = this.tokens.get((req.headers.authorization || '').replace(/^Bearer /, ''));
        if (!sub) return this.#json(res, 401, { error: 'invalid_token' });
        return this.#json(res, 200, { sub, preferred_username: sub, groups: ['users', 'admins'] });
      }
      default:
        res.writeHead(404);
        return res.end();
    }
  }
}

// A browser, as far as the flow needs one: follows redirects and keeps
// the application's cookies.
class Browser {
  constructor(ca) {
    this.fetch = new ProviderFetch({ ca }).fetch;
    this.cookies = new Map();
  }

  // Follows redirects from `url`; the last answer, with its page text.
  async go(url, { method = 'GET', origin } = {}) {
    for (let hops = 0; hops < 10; hops++) {
      const u = new URL(url);
      const headers = {};
      const jar = [...this.cookies].map(([k, v]) => `${k}=${v}`).join('; ');
      if (u.protocol === 'http:' && jar) headers.cookie = jar;
      if (origin) headers.origin = origin;
      const res = await this.fetch(u, { method, headers, redirect: 'manual' });
      if (u.protocol === 'http:') this.#keep(res);
      const location = res.headers.get('location');
      if (res.status >= 300 && res.status < 400 && location) {
        url = new URL(location, u).href;
        if (res.status !== 307) [method, origin] = ['GET', undefined];
        continue;
      }
      return { status: res.status, url, text: await res.text() };
    }
    throw new Error('too many redirects');
  }

  // The first answer to a request, without following it.
  async once(url, options = {}) {
    const headers = { ...options.headers };
    const jar = [...this.cookies].map(([k, v]) => `${k}=${v}`).join('; ');
    if (jar) headers.cookie = jar;
    const res = await this.fetch(new URL(url), { method: options.method || 'GET', headers, redirect: 'manual' });
    this.#keep(res);
    return res;
  }

  #keep(res) {
    for (const c of res.headers.getSetCookie()) {
      const [pair, ...attrs] = c.split(';');
      const [name, value] = [pair.slice(0, pair.indexOf('=')), pair.slice(pair.indexOf('=') + 1)];
      if (attrs.some((a) => a.trim() === 'Max-Age=0')) this.cookies.delete(name);
      else this.cookies.set(name, value);
    }
  }
}

let dir, tls, provider;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'oidc-client-test-'));
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', path.join(dir, 'tls.key'), '-out', path.join(dir, 'tls.crt'),
  ], { stdio: 'ignore' });
  tls = { cert: fs.readFileSync(path.join(dir, 'tls.crt'), 'utf8'), key: fs.readFileSync(path.join(dir, 'tls.key'), 'utf8') };
});

after(() => fs.rmSync(dir, { recursive: true, force: true }));

// A fresh provider and application for each test.
async function setUp(t) {
  provider = new FakeProvider(tls);
  await provider.start();
  const logs = [];
  const server = http.createServer((req, res) => rp.handle(req, res));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const base = `${origin}/oidc/`;
  const rp = new RelyingParty({
    baseUrl: base,
    issuer: provider.issuer,
    clientId: provider.clientId,
    clientSecret: provider.clientSecret,
    ca: tls.cert,
    log: (line) => logs.push(line),
  });
  t.after(() => {
    server.closeAllConnections();
    server.close();
    rp.close();
    provider.stop();
  });
  return { rp, base, origin, logs, browser: new Browser(tls.cert) };
}

const text = (html, id) => {
  const m = new RegExp(`id="${id}"[^>]*>([^<]*)<`).exec(html);
  return m && m[1];
};

test('a login: the code flow with PKCE and the client secret, then the claims and the user info', async (t) => {
  const { base, browser } = await setUp(t);
  const page = await browser.go(base);
  assert.equal(page.status, 200, page.text);
  assert.equal(page.url, base);
  assert.equal(text(page.text, 'user'), 'alice');
  assert.match(page.text, /<th scope="row">groups<\/th><td>users, admins<\/td>/);
  assert.match(page.text, /<table id="userinfo">[^]*<th scope="row">preferred_username<\/th><td>alice<\/td>/);
  assert.match(page.text, /<ul id="keys">\n<li>k1 \(ES256 P-256\)<\/li>/);

  // What the provider was sent: S256 PKCE whose verifier came to /token,
  // the client secret in Basic, the registered redirect URI, our scope.
  const a = provider.authorized;
  assert.equal(a.code_challenge_method, 'S256');
  assert.equal(a.response_type, 'code');
  assert.equal(a.scope, 'openid profile groups');
  assert.equal(a.redirect_uri, `${base}callback`);
  assert.ok(a.nonce && a.state && a.state !== a.nonce);
  const [exchange] = provider.exchanges;
  assert.deepEqual([exchange.scheme, exchange.id, exchange.secret], ['Basic', 'demo-client', 'the-secret']);
  assert.equal(s256(exchange.form.code_verifier), a.code_challenge);
  assert.equal(exchange.form.client_secret, undefined);
  // The keys were fetched for the ID token's signature.
  assert.ok(provider.seen.some(([, p]) => p === '/jwks.json'));
  // Only the session cookie is left.
  assert.deepEqual([...browser.cookies.keys()], ['rp_oidc_session']);
});

test('refusals: nothing signed in, and the page says why', async (t) => {
  const cases = [
    { name: 'an ID token signed by a key the provider does not publish', faults: { unpublishedKey: true }, status: 502, says: /JWT signature verification failed/ },
    { name: 'an ID token for another client', faults: { claims: { aud: 'other-client' } }, status: 502, says: /unexpected JWT "aud"/ },
    { name: 'an ID token of another login (nonce)', faults: { claims: { nonce: 'someone-elses' } }, status: 502, says: /unexpected ID Token "nonce"/ },
    { name: 'an ID token from another issuer', faults: { claims: { iss: 'https://evil.example/' } }, status: 502, says: /unexpected JWT "iss"/ },
    { name: 'an answer naming another issuer (iss)', faults: { iss: 'https://evil.example/' }, status: 502, says: /"iss"/ },
    { name: 'the provider refuses the login', faults: { refuse: true }, status: 400, says: /error=access_denied; error_description=the user is not in a group of this client/ },
    { name: 'a key set larger than an answer may be', faults: { hugeKeys: true }, status: 502, says: /exceeds 262144 bytes/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { base, browser, logs } = await setUp(t);
      provider.faults = c.faults;
      const page = await browser.go(base);
      assert.equal(page.status, c.status, page.text);
      assert.equal(page.url.split('?')[0], `${base}callback`);
      assert.match(page.text, /Login failed: /);
      assert.match(page.text.replaceAll('&quot;', '"'), c.says);
      assert.ok(logs.some((l) => l.startsWith('sso-demo-oidc-client: login refused: ')), logs.join('\n'));
      assert.ok(!browser.cookies.has('rp_oidc_session'));
      // The login was used up; the next visit starts another.
      const again = await browser.once(base);
      assert.equal(again.status, 302);
      assert.ok(again.headers.get('location').startsWith(`${provider.issuer}authorize?`));
    });
  }
});

test('an answer the browser did not ask for is refused before the provider is asked', async (t) => {
  const { base, browser } = await setUp(t);
  const start = await browser.once(base);
  const authorize = new URL(start.headers.get('location'));
  const cases = [
    { name: 'another state', query: { state: 'forged', code: 'x', iss: provider.issuer } },
    { name: 'no state', query: { code: 'x', iss: provider.issuer } },
  ];
  for (const c of cases) {
    const res = await browser.once(`${base}callback?${new URLSearchParams(c.query)}`);
    assert.equal(res.status, 400, c.name);
    assert.match(await res.text(), /no login of this browser is in progress/, c.name);
  }
  // Without the cookie that started it, the right state is no use either.
  const stranger = new Browser(tls.cert);
  const res = await stranger.once(`${base}callback?${new URLSearchParams({ state: authorize.searchParams.get('state'), code: 'x' })}`);
  assert.equal(res.status, 400);
  assert.equal(provider.exchanges.length, 0);
});

test('two tabs log in at once: each answer finds its own login', async (t) => {
  const { base, browser } = await setUp(t);
  const first = new URL((await browser.once(`${base}login`)).headers.get('location'));
  const second = new URL((await browser.once(`${base}login`)).headers.get('location'));
  assert.notEqual(first.searchParams.get('state'), second.searchParams.get('state'));
  for (const authorize of [first, second]) {
    const page = await browser.go(authorize.href);
    assert.equal(page.status, 200, page.text);
    assert.equal(text(page.text, 'user'), 'alice');
  }
});

test('refresh: discovery again, and the keys again with the next ID token, after a key roll-over', async (t) => {
  const { base, origin, browser } = await setUp(t);
  await browser.go(base);
  const discoveries = () => provider.seen.filter(([, p]) => p === '/.well-known/openid-configuration').length;
  assert.equal(discoveries(), 1);

  // A form from another site refreshes nothing.
  const forged = await browser.once(`${base}refresh`, { method: 'POST', headers: { origin: 'https://evil.example' } });
  assert.equal(forged.status, 403);
  assert.equal(discoveries(), 1);

  provider.keys = [newKey('k2')];
  provider.signingKey = provider.keys[0];
  let page = await browser.go(`${base}refresh`, { method: 'POST', origin });
  assert.equal(page.status, 200, page.text);
  assert.equal(discoveries(), 2);
  assert.equal(text(page.text, 'discoveries'), '2');
  assert.ok(text(page.text, 'keys-none'));

  page = await browser.go(`${base}login`);
  assert.equal(page.status, 200, page.text);
  assert.match(page.text, /<ul id="keys">\n<li>k2 \(ES256 P-256\)<\/li>\n<\/ul>/);
  assert.match(page.text, /<td>GET<\/td><td>\/jwks\.json<\/td><td>200<\/td>/);
});

test('logout ends the session here and sends the browser to the end-session endpoint', async (t) => {
  const { base, origin, browser } = await setUp(t);
  await browser.go(base);
  const session = browser.cookies.get('rp_oidc_session');

  const forged = await browser.once(`${base}logout`, { method: 'POST', headers: { origin: 'https://evil.example' } });
  assert.equal(forged.status, 403);
  assert.equal(browser.cookies.get('rp_oidc_session'), session);

  const res = await browser.once(`${base}logout`, { method: 'POST', headers: { origin } });
  assert.equal(res.status, 303);
  const end = new URL(res.headers.get('location'));
  assert.equal(`${end.origin}${end.pathname}`, `${provider.issuer}end_session`);
  assert.equal(end.searchParams.get('post_logout_redirect_uri'), `${base}signed-out`);
  assert.equal(end.searchParams.get('client_id'), provider.clientId);
  const hint = end.searchParams.get('id_token_hint').split('.');
  assert.equal(JSON.parse(Buffer.from(hint[1], 'base64url')).sub, 'alice');
  assert.ok(!browser.cookies.has('rp_oidc_session'));

  // The old cookie's value is still good until it expires (it is the
  // browser's to drop), but this browser has none: a new login starts.
  const again = await browser.once(base);
  assert.equal(again.status, 302);
  const signedOut = await browser.once(`${base}signed-out`);
  assert.equal(signedOut.status, 200);
  assert.match(await signedOut.text(), /You are signed out\./);
});

test('a provider that does not answer: a page that says so, and a later visit tries again', async (t) => {
  const { rp, base, browser } = await setUp(t);
  provider.stop();
  for (let visit = 1; visit <= 2; visit++) {
    const res = await browser.once(base);
    assert.equal(res.status, 502);
    assert.match(await res.text(), /The OpenID Connect provider did not answer as expected/);
    const failed = rp.providerFetch.requests.filter((r) => r.status === 'failed');
    assert.deepEqual(failed.map((r) => r.path), Array(visit).fill('/.well-known/openid-configuration'));
  }
});

test('sealed cookies: changed, moved to another cookie, expired or too large is no value', () => {
  const sealer = new CookieSealer(crypto.randomBytes(32));
  const sealed = sealer.seal('session', { user: 'alice' }, 60, 1_000_000);
  assert.deepEqual(sealer.open('session', sealed, 1_000_000), { user: 'alice' });
  const flip = (s, i) => s.slice(0, i) + (s[i] === 'A' ? 'B' : 'A') + s.slice(i + 1);
  const cases = [
    { name: 'a changed byte in the middle', name2: 'session', text: flip(sealed, 20), now: 1_000_000 },
    { name: 'a changed tag', name2: 'session', text: flip(sealed, sealed.length - 2), now: 1_000_000 },
    { name: 'sealed for another cookie', name2: 'login', text: sealed, now: 1_000_000 },
    { name: 'expired', name2: 'session', text: sealed, now: 1_060_000 },
    { name: 'another key', name2: 'session', text: new CookieSealer(crypto.randomBytes(32)).seal('session', 1, 60, 1_000_000), now: 1_000_000 },
    { name: 'not base64url', name2: 'session', text: `${sealed}=`, now: 1_000_000 },
    { name: 'too short', name2: 'session', text: 'AAAA', now: 1_000_000 },
    { name: 'missing', name2: 'session', text: undefined, now: 1_000_000 },
  ];
  for (const c of cases) assert.equal(sealer.open(c.name2, c.text, c.now), null, c.name);
  assert.equal(sealer.seal('session', 'x'.repeat(4000), 60), null);
});
