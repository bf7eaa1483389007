// The demo's OpenID Connect application: it signs its users in through an
// OpenID Connect provider with the npm package openid-client (discovery,
// the authorization code flow with PKCE, the ID token checked against the
// provider's keys, /userinfo, RP-initiated logout) and shows the claims it
// got. It keeps nothing on the server: a login in progress and the session
// live in sealed cookies (sealed_cookie.mjs).
//
// Under the base path (say /oidc/):
//   GET  ./            the claims of the session; without one, starts a login
//   GET  ./login       starts a login (also with a session: signs in again)
//   GET  ./callback    the provider's redirect back with the code
//   POST ./refresh     discovers the provider again (its keys come with the
//                      next ID token)
//   POST ./logout      ends the session here, then at the provider
//   GET  ./signed-out  where the provider sends the browser after logout
//   GET  ./health      200 once the program serves, without asking the provider
import crypto from 'node:crypto';
import * as oidc from 'openid-client';
import { CookieSealer } from './sealed_cookie.mjs';
import { ProviderFetch } from './provider_fetch.mjs';

const kLoginLifetime = 600; // seconds a started login may take
const kPendingLogins = 3; // logins of one browser that may be in progress at once (tabs)
const kMaxQueryLength = 8192;

export function htmlEscape(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function parseCookies(header) {
  const cookies = new Map();
  for (const part of (header || '').split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    const name = part.slice(0, eq).trim();
    if (!cookies.has(name)) cookies.set(name, part.slice(eq + 1).trim());
  }
  return cookies;
}

// What an error from the library or the provider says, for the page and
// the log: its message, and the OAuth error code and description the
// provider sent, when it sent them.
function describeError(err) {
  const parts = [err?.message || String(err)];
  if (err?.error) parts.push(`error=${err.error}`);
  if (err?.error_description) parts.push(`error_description=${err.error_description}`);
  if (err?.cause?.message && err.cause.message !== err.message) parts.push(`cause: ${err.cause.message}`);
  return parts.join('; ');
}

function claimText(name, value) {
  if (Array.isArray(value)) return value.join(', ');
  if (typeof value === 'object' && value !== null) return JSON.stringify(value);
  if (['exp', 'iat', 'auth_time', 'nbf'].includes(name) && Number.isFinite(value)) {
    return `${value} (${new Date(value * 1000).toISOString()})`;
  }
  return String(value);
}

function claimsTable(id, claims) {
  const rows = Object.entries(claims)
    .map(([k, v]) => `<tr><th scope="row">${htmlEscape(k)}</th><td>${htmlEscape(claimText(k, v))}</td></tr>`)
    .join('\n');
  return `<table id="${id}">\n<tr><th scope="col">Claim</th><th scope="col">Value</th></tr>\n${rows}\n</table>`;
}

export class RelyingParty {
  // options:
  //   baseUrl       where browsers reach this application, ending in "/"
  //                 ("https://app.example.com/oidc/"); the redirect URIs
  //                 registered at the provider are its "callback" and
  //                 "signed-out"
  //   issuer        the provider's issuer URL
  //   clientId, clientSecret   the registration; without a secret, a
  //                 public client (PKCE alone)
  //   scope         default "openid profile groups"
  //   ca            PEM text of the authorities for the provider's TLS
  //   cookieKey     32 bytes sealing the cookies (default: random, so a
  //                 restart ends every session)
  //   sessionLifetime  seconds, default 8 hours
  //   timeout       seconds for each request to the provider, default 10
  //   log           (line) => void
  constructor(options) {
    const base = new URL(options.baseUrl);
    if (!base.pathname.endsWith('/') || base.search || base.hash) throw new Error('the base URL must end in / and carry no query');
    if (!options.issuer) throw new Error('no issuer');
    if (!options.clientId) throw new Error('no client id');
    this.base = base;
    this.origin = base.origin;
    this.path = base.pathname;
    this.issuer = new URL(options.issuer);
    this.clientId = options.clientId;
    this.clientSecret = options.clientSecret || '';
    this.scope = options.scope || 'openid profile groups';
    this.sessionLifetime = options.sessionLifetime ?? 8 * 3600;
    this.timeout = options.timeout ?? 10;
    this.log = options.log || ((line) => console.error(line));
    this.sealer = new CookieSealer(options.cookieKey || crypto.randomBytes(32));
    this.providerFetch = new ProviderFetch({ ca: options.ca });
    this.redirectUri = new URL('callback', base).href;
    this.postLogoutUri = new URL('signed-out', base).href;
    // Several services share the host's cookies across ports: the base
    // path in the name keeps ours apart.
    const label = this.path.replace(/[^A-Za-z0-9]+/g, '_').replace(/^_|_$/g, '') || 'root';
    this.sessionCookie = `rp_${label}_session`;
    this.loginCookie = `rp_${label}_login`;
    this.secure = base.protocol === 'https:';

    this.config = null; // the library's Configuration of the last discovery
    this.discovering = null; // the discovery under way, shared by every request waiting for it
    this.discoveries = []; // times of successful discoveries, the newest last (at most 10)
  }

  close() {
    this.providerFetch.close();
  }

  // Discovers the provider afresh. The library keeps the provider's keys
  // with the discovered metadata, so the new configuration fetches them
  // again for the next ID token. Concurrent callers share one discovery.
  refresh() {
    if (this.discovering) return this.discovering;
    const auth = this.clientSecret ? oidc.ClientSecretBasic(this.clientSecret) : oidc.None();
    this.discovering = oidc
      .discovery(this.issuer, this.clientId, undefined, auth, {
        [oidc.customFetch]: this.providerFetch.fetch,
        timeout: this.timeout,
      })
      .then((config) => {
        // The ID token comes straight from the token endpoint over TLS,
        // where the library may skip its signature: check it against the
        // provider's keys all the same.
        oidc.enableNonRepudiationChecks(config);
        this.config = config;
        this.discoveries.push(new Date());
        if (this.discoveries.length > 10) this.discoveries.shift();
        this.log(`sso-demo-oidc-client: discovered ${this.issuer.href}`);
        return config;
      })
      .finally(() => {
        this.discovering = null;
      });
    return this.discovering;
  }

  async #configuration() {
    return this.config || this.refresh();
  }

  // The request handler, for node:http and node:https servers.
  handle(req, res) {
    this.#serve(req, res).catch((err) => {
      this.log(`sso-demo-oidc-client: ${req.method} ${this.path}: ${describeError(err)}`);
      if (!res.headersSent) this.#page(res, 500, 'Error', `<p class="error">${htmlEscape(describeError(err))}</p>`);
      else res.destroy();
    });
  }

  async #serve(req, res) {
    res.setHeader('Cache-Control', 'no-store');
    res.setHeader('X-Content-Type-Options', 'nosniff');
    res.setHeader('Referrer-Policy', 'same-origin');
    // Nothing here takes a body: drop whatever comes, within bounds.
    if (Number(req.headers['content-length'] || 0) > 4096) {
      res.setHeader('Connection', 'close');
      return this.#page(res, 413, 'Error', '<p class="error">Request body too large</p>');
    }
    req.resume();

    const target = req.url || '/';
    const q = target.indexOf('?');
    const path = q < 0 ? target : target.slice(0, q);
    const query = q < 0 ? '' : target.slice(q);
    if (query.length > kMaxQueryLength) return this.#page(res, 414, 'Error', '<p class="error">URI too long</p>');
    if (path + '/' === this.path) {
      res.writeHead(301, { Location: this.base.href });
      return res.end();
    }
    if (!path.startsWith(this.path)) return this.#page(res, 404, 'Not Found', '<p class="error">Not Found</p>');
    const route = path.slice(this.path.length);
    const routes = {
      '': ['GET', () => this.#home(req, res)],
      login: ['GET', () => this.#startLogin(req, res)],
      callback: ['GET', () => this.#callback(req, res, query)],
      refresh: ['POST', () => this.#refresh(req, res)],
      logout: ['POST', () => this.#logout(req, res)],
      'signed-out': ['GET', () => this.#signedOut(res)],
      health: ['GET', () => this.#text(res, 200, 'ok')],
    };
    const entry = Object.hasOwn(routes, route) ? routes[route] : null;
    if (!entry) return this.#page(res, 404, 'Not Found', '<p class="error">Not Found</p>');
    const [method, run] = entry;
    const allowed = method === 'GET' ? ['GET', 'HEAD'] : [method];
    if (!allowed.includes(req.method)) {
      res.setHeader('Allow', allowed.join(', '));
      return this.#page(res, 405, 'Error', '<p class="error">Method Not Allowed</p>');
    }
    // A form posted from another site must not refresh or log out: the
    // browser sets Origin on every POST, and no page can change it.
    if (method === 'POST' && req.headers.origin !== this.origin) {
      return this.#page(res, 403, 'Forbidden', '<p class="error">Forbidden: the form came from another origin</p>');
    }
    return run();
  }

  #cookie(name, value, maxAge) {
    let c = `${name}=${value}; Path=${this.path}; HttpOnly; SameSite=Lax`;
    if (this.secure) c += '; Secure';
    if (maxAge !== undefined) c += `; Max-Age=${maxAge}`;
    return c;
  }

  #addCookie(res, cookie) {
    const old = res.getHeader('Set-Cookie') || [];
    res.setHeader('Set-Cookie', [...old, cookie]);
  }

  #session(req) {
    return this.sealer.open(this.sessionCookie, parseCookies(req.headers.cookie).get(this.sessionCookie));
  }

  async #home(req, res) {
    const session = this.#session(req);
    if (!session) return this.#startLogin(req, res);
    return this.#claimsPage(res, session);
  }

  async #startLogin(req, res) {
    let config;
    try {
      config = await this.#configuration();
    } catch (err) {
      return this.#providerDown(res, err);
    }
    const verifier = oidc.randomPKCECodeVerifier();
    const login = { state: oidc.randomState(), nonce: oidc.randomNonce(), verifier };
    const url = oidc.buildAuthorizationUrl(config, {
      redirect_uri: this.redirectUri,
      scope: this.scope,
      state: login.state,
      nonce: login.nonce,
      code_challenge: await oidc.calculatePKCECodeChallenge(verifier),
      code_challenge_method: 'S256',
    });
    // The browser's other logins in progress stay (another tab's).
    const earlier = this.sealer.open(this.loginCookie, parseCookies(req.headers.cookie).get(this.loginCookie));
    const logins = [...(Array.isArray(earlier) ? earlier : []), login].slice(-kPendingLogins);
    this.#addCookie(res, this.#cookie(this.loginCookie, this.sealer.seal(this.loginCookie, logins, kLoginLifetime), kLoginLifetime));
    res.writeHead(302, { Location: url.href });
    res.end();
  }

  async #callback(req, res, query) {
    const params = new URLSearchParams(query);
    const cookie = parseCookies(req.headers.cookie).get(this.loginCookie);
    const logins = this.sealer.open(this.loginCookie, cookie);
    const login = Array.isArray(logins) ? logins.find((l) => l.state === params.get('state')) : undefined;
    if (!login) {
      return this.#page(
        res,
        400,
        'Login failed',
        `<p class="error">Login failed: no login of this browser is in progress for this answer (cookie missing or expired, or the state does not match).</p>\n<p><a href="${htmlEscape(this.base.href)}">Start again</a></p>`,
      );
    }
    // Each login is answered once.
    const rest = logins.filter((l) => l !== login);
    this.#addCookie(
      res,
      rest.length
        ? this.#cookie(this.loginCookie, this.sealer.seal(this.loginCookie, rest, kLoginLifetime), kLoginLifetime)
        : this.#cookie(this.loginCookie, '', 0),
    );

    let config;
    try {
      config = await this.#configuration();
    } catch (err) {
      return this.#providerDown(res, err);
    }
    // The URL the provider redirected to: our own redirect URI (never the
    // request's Host header) with the query the browser brought.
    const current = new URL(this.redirectUri);
    current.search = query;
    let tokens, userinfo;
    try {
      tokens = await oidc.authorizationCodeGrant(config, current, {
        pkceCodeVerifier: login.verifier,
        expectedState: login.state,
        expectedNonce: login.nonce,
        idTokenExpected: true,
      });
      const claims = tokens.claims();
      userinfo = await oidc.fetchUserInfo(config, tokens.access_token, claims.sub);
    } catch (err) {
      this.log(`sso-demo-oidc-client: login refused: ${describeError(err)}`);
      return this.#page(
        res,
        err instanceof oidc.AuthorizationResponseError ? 400 : 502,
        'Login failed',
        `<p class="error" id="error">Login failed: ${htmlEscape(describeError(err))}</p>\n<p><a href="${htmlEscape(this.base.href)}">Start again</a></p>`,
      );
    }
    const claims = tokens.claims();
    const session = { claims, userinfo, id_token: tokens.id_token, issuer: config.serverMetadata().issuer };
    const sealed = this.sealer.seal(this.sessionCookie, session, this.sessionLifetime);
    if (!sealed) {
      return this.#page(res, 502, 'Login failed', '<p class="error">Login failed: the ID token and the user info are too large for a session cookie.</p>');
    }
    this.#addCookie(res, this.#cookie(this.sessionCookie, sealed));
    this.log(`sso-demo-oidc-client: login of ${claims.preferred_username ?? claims.sub}`);
    res.writeHead(303, { Location: this.base.href });
    res.end();
  }

  async #refresh(req, res) {
    try {
      await this.refresh();
    } catch (err) {
      return this.#providerDown(res, err);
    }
    res.writeHead(303, { Location: this.base.href });
    res.end();
  }

  async #logout(req, res) {
    const session = this.#session(req);
    // Ours ends first, whatever the provider does.
    this.#addCookie(res, this.#cookie(this.sessionCookie, '', 0));
    let location = this.postLogoutUri;
    if (session) {
      try {
        const config = await this.#configuration();
        if (config.serverMetadata().end_session_endpoint) {
          location = oidc.buildEndSessionUrl(config, {
            id_token_hint: session.id_token,
            post_logout_redirect_uri: this.postLogoutUri,
          }).href;
        }
      } catch (err) {
        return this.#providerDown(res, err);
      }
    }
    res.writeHead(303, { Location: location });
    res.end();
  }

  #signedOut(res) {
    this.#page(
      res,
      200,
      'Signed out',
      `<p id="signed-out">You are signed out.</p>\n<p><a id="sign-in" href="${htmlEscape(this.base.href)}">Sign in again</a></p>`,
    );
  }

  #claimsPage(res, session) {
    const { claims, userinfo } = session;
    const config = this.config;
    const meta = config?.serverMetadata();
    const jwks = config && oidc.getJwksCache(config);
    const keys = jwks
      ? `<ul id="keys">\n${jwks.jwks.keys
          .map((k) => `<li>${htmlEscape(k.kid ?? '(no kid)')} (${htmlEscape(k.alg ?? k.kty)}${k.crv ? ' ' + htmlEscape(k.crv) : ''})</li>`)
          .join('\n')}\n</ul>\n<p>Fetched at <span id="keys-fetched">${new Date(jwks.uat * 1000).toISOString()}</span>.</p>`
      : '<p id="keys-none">Not fetched since the last discovery: they come with the next ID token.</p>';
    const discovered = this.discoveries.at(-1);
    const requests = this.providerFetch.requests
      .map((r) => `<tr><td>${r.at.toISOString()}</td><td>${htmlEscape(r.method)}</td><td>${htmlEscape(r.path)}</td><td>${htmlEscape(r.status)}</td></tr>`)
      .join('\n');
    const body = `<p>Signed in as <strong id="user">${htmlEscape(claims.preferred_username ?? claims.sub)}</strong>
through <span id="issuer">${htmlEscape(session.issuer)}</span>.</p>
<h2>ID token claims</h2>
${claimsTable('id-token-claims', claims)}
<h2>User info</h2>
${claimsTable('userinfo', userinfo)}
<h2>The provider</h2>
<p>Discovered at <span id="discovered-at">${discovered ? discovered.toISOString() : '(not yet)'}</span>
(discoveries since start: <span id="discoveries">${this.discoveries.length}</span>),
end-session endpoint <span id="end-session">${htmlEscape(meta?.end_session_endpoint ?? '(none)')}</span>.</p>
<h3>Its signing keys</h3>
${keys}
<h3>Our last requests to it</h3>
<table id="provider-requests">
<tr><th scope="col">Time</th><th scope="col">Method</th><th scope="col">Path</th><th scope="col">Status</th></tr>
${requests}
</table>
<form method="post" action="${htmlEscape(this.path)}refresh"><button type="submit" id="refresh">Refresh discovery and keys</button></form>
<p><a id="sign-in-again" href="${htmlEscape(this.path)}login">Sign in again</a></p>
<form method="post" action="${htmlEscape(this.path)}logout"><button type="submit" id="logout">Log out of every service</button></form>`;
    this.#page(res, 200, 'Signed in', body);
  }

  #providerDown(res, err) {
    this.log(`sso-demo-oidc-client: the provider: ${describeError(err)}`);
    this.#page(res, 502, 'Bad Gateway', `<p class="error">The OpenID Connect provider did not answer as expected: ${htmlEscape(describeError(err))}</p>`);
  }

  #page(res, status, title, body) {
    const html = `<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>${htmlEscape(title)}: OpenID Connect demo</title></head>
<body>
<main>
<h1>OpenID Connect demo: ${htmlEscape(title)}</h1>
${body}
</main>
</body>
</html>
`;
    res.writeHead(status, {
      'Content-Type': 'text/html; charset=utf-8',
      'Content-Security-Policy': "default-src 'none'; base-uri 'none'; frame-ancestors 'none'",
      'Content-Length': Buffer.byteLength(html),
    });
    res.end(html); // (node:http sends no body to a HEAD)
  }

  #text(res, status, text) {
    res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': Buffer.byteLength(text) + 1 });
    res.end(`${text}\n`);
  }
}
