// Shared by the browser tests: brings up the setup of scripts/demo on free
// ports with a fresh state directory, starts Debian's chromium with a fresh
// profile, and collects every console error of every page.
//
// Settings (environment):
//   SSO_DEMO_BIN        directory with the built programs (required; ctest sets it)
//   SSO_E2E_ARTIFACTS   where screenshots, logs and the demo state go
//   SSO_E2E_CHROMIUM    the browser binary; else chromium on PATH, else /usr/bin/chromium
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const { accessibilityViolations } = createRequire(import.meta.url)('./accessibility.cjs');

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const bin = process.env.SSO_DEMO_BIN;

export const kStartTimeout = 60_000; // the demo coming up (sanitized builds start slowly)
export const kStepTimeout = 15_000; // one navigation or one element appearing
export const kTestTimeout = 45_000;
// Starts of the demo when one of its ports was taken meanwhile.
const kStartAttempts = 3;
// What scripts/demo and the programs it starts say of a port in use.
const kPortClash = /address already in use|EADDRINUSE|is in use: set SSO_DEMO_/i;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The first port of the kernel's ephemeral range, from which outgoing
// connections take their local ports.
function ephemeralLow() {
  try {
    const [low] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/);
    return Number(low) || 32768;
  } catch {
    return 32768;
  }
}

// A port the demo can bind. Not from the ephemeral range: any outgoing
// connection (the demo's own health checks, other tests' clients) could
// take such a port between this check and the demo's bind. At random below
// it, as the integration tests pick theirs, so that runs at once rarely
// meet.
function freePort() {
  const low = ephemeralLow();
  const tryPort = (port) =>
    new Promise((resolve) => {
      const server = net.createServer();
      server.on('error', () => resolve(null));
      server.listen(port, '127.0.0.1', () => {
        const bound = server.address().port;
        server.close(() => resolve(bound));
      });
    });
  return (async () => {
    if (low > 11000) {
      for (let attempt = 0; attempt < 50; attempt++) {
        const port = await tryPort(10000 + Math.floor(Math.random() * (low - 10000)));
        if (port) return port;
      }
    }
    return tryPort(0);
  })();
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

// RFC 6238 with SHA-1, 30-second steps, six digits.
export function totp(base32Secret, now = Date.now()) {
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

// One scripts/demo and one browser. `artifacts` holds the screenshots,
// demo.log and the state directory.
export class Demo {
  constructor(artifacts) {
    this.artifacts = path.resolve(artifacts);
    this.stateDir = path.join(this.artifacts, 'state');
    this.child = null; // scripts/demo, leader of its own process group
    this.exited = null; // resolves with its exit code
    this.setup = null; // demo.json
    this.ports = null;
    this.browser = null;
    this.skipReason = '';
    this.consoleErrors = []; // [page url, text], for every page of every context
  }

  // Starts the demo; `prepare(stateDir, ports)` may put files into the
  // fresh state directory first.
  async start(prepare = () => {}) {
    assert.ok(bin, 'SSO_DEMO_BIN must name the directory of the built programs');
    fs.mkdirSync(this.artifacts, { recursive: true });
    for (const f of fs.readdirSync(this.artifacts)) if (f.endsWith('.png')) fs.rmSync(path.join(this.artifacts, f));

    // The ports are free when picked, but another program on this machine
    // (another test file's demo, an integration test) may bind one before
    // the demo does. The demo then stops at once, naming the port: start it
    // again on other ports. Any other early end fails the test.
    for (let attempt = 1; ; attempt++) {
      const failedLog = await this.#launch(prepare);
      if (failedLog === null) break;
      if (attempt === kStartAttempts || !kPortClash.test(failedLog)) {
        assert.fail(`scripts/demo exited early:\n${failedLog}`);
      }
    }
    const demoJSON = path.join(this.stateDir, 'demo.json');
    this.setup = JSON.parse(fs.readFileSync(demoJSON, 'utf8'));

    // A login server built without its web front end answers /login with 404.
    const probe = await fetch(`http://127.0.0.1:${this.ports.server}/login`, {
      redirect: 'manual',
      signal: AbortSignal.timeout(5000),
    });
    if (probe.status === 404) {
      this.skipReason = 'the login server has no web front end yet (/login answers 404)';
      return;
    }

    const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
    this.browser = await chromium.launch({ executablePath: findChromium(), headless: true, args, timeout: 30_000 });
  }

  // One start of scripts/demo on fresh ports with a fresh state directory:
  // null once it wrote demo.json, or the log of a demo that ended before.
  async #launch(prepare) {
    fs.rmSync(this.stateDir, { recursive: true, force: true });
    fs.mkdirSync(this.stateDir, { recursive: true });
    const [login, server, app, wiki, gate, wikiApp, keys, oidc, oidcServer, oidcApp] = await freePorts(10);
    this.ports = { login, server, app, wiki, gate, wikiApp, keys, oidc, oidcServer, oidcApp };
    await prepare(this.stateDir, this.ports);
    const logPath = path.join(this.artifacts, 'demo.log');
    const log = fs.openSync(logPath, 'w');
    const child = spawn(path.join(root, 'scripts', 'demo'), [], {
      cwd: root,
      detached: true, // its own process group, so that nothing it starts survives us
      // Our end of its standard input closes when we end, however we end.
      stdio: ['pipe', log, log],
      env: {
        ...process.env,
        SSO_DEMO_BIN: bin,
        SSO_DEMO_STOP_ON_EOF: '1',
        SSO_DEMO_DIR: this.stateDir,
        SSO_DEMO_LOGIN_PORT: String(login),
        SSO_DEMO_SERVER_PORT: String(server),
        SSO_DEMO_APP_PORT: String(app),
        SSO_DEMO_WIKI_PORT: String(wiki),
        SSO_DEMO_GATE_PORT: String(gate),
        SSO_DEMO_WIKI_APP_PORT: String(wikiApp),
        SSO_DEMO_KEYS_PORT: String(keys),
        SSO_DEMO_OIDC_PORT: String(oidc),
        SSO_DEMO_OIDC_SERVER_PORT: String(oidcServer),
        SSO_DEMO_OIDC_APP_PORT: String(oidcApp),
      },
    });
    this.child = child;
    fs.closeSync(log);
    this.exited = new Promise((resolve) =>
      child.on('exit', (code, signal) => {
        child.stdin.destroy();
        resolve(code ?? signal);
      }),
    );
    process.on('exit', () => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    });

    const demoJSON = path.join(this.stateDir, 'demo.json');
    const deadline = Date.now() + kStartTimeout;
    while (!fs.existsSync(demoJSON)) {
      if (child.exitCode !== null || child.signalCode !== null) {
        await this.exited; // it stopped what it had started
        return fs.readFileSync(logPath, 'utf8');
      }
      assert.ok(Date.now() < deadline, 'scripts/demo did not write demo.json within 60 seconds; see demo.log');
      await sleep(100);
    }
    return null;
  }

  async closeBrowser() {
    if (this.browser) await Promise.race([this.browser.close(), sleep(10_000)]);
    this.browser = null;
  }

  // Stops the demo: SIGTERM to its process group, SIGKILL after 10 seconds.
  async stop() {
    await this.closeBrowser();
    const child = this.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {}
    const exited = await Promise.race([this.exited, sleep(10_000).then(() => 'timeout')]);
    try {
      // Whatever is left of the group, also after a clean exit.
      process.kill(-child.pid, 'SIGKILL');
    } catch {}
    if (exited === 'timeout') await Promise.race([this.exited, sleep(2_000)]);
  }

  // Skips the test (and says why) when the demo has no web front end.
  guard(t) {
    if (this.skipReason) {
      t.skip(this.skipReason);
      return false;
    }
    return true;
  }

  async newContext() {
    // The demo's certificate is self-signed.
    const context = await this.browser.newContext({ ignoreHTTPSErrors: true });
    context.setDefaultTimeout(kStepTimeout);
    context.setDefaultNavigationTimeout(kStepTimeout);
    context.on('page', (page) => this.watchPage(page));
    return context;
  }

  watchPage(page) {
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      // For a failed load, the location is the resource. The browser's own
      // favicon probe is no resource of the page (and no server has one).
      const where = msg.location().url || page.url();
      if (new URL(where).pathname === '/favicon.ico') return;
      this.consoleErrors.push([where, msg.text()]);
    });
    page.on('pageerror', (err) => this.consoleErrors.push([page.url(), String(err)]));
    // Names the resource behind a console's "Failed to load resource".
    page.on('response', (r) => {
      if (r.status() >= 400) this.consoleErrors.push([r.url(), `HTTP ${r.status()}`]);
    });
  }

  takeConsoleErrors() {
    return this.consoleErrors.splice(0, this.consoleErrors.length);
  }

  async screenshot(page, name) {
    await page.screenshot({ path: path.join(this.artifacts, `${name}.png`), fullPage: true });
  }

  // The screenshot, and a check of the page against WCAG 2.2 A and AA at
  // the test's viewport and at a phone's.
  async checkedScreenshot(page, name) {
    await this.screenshot(page, name);
    assert.deepEqual(await accessibilityViolations(page), [], `${name}: WCAG A/AA violations`);
    const size = page.viewportSize();
    await page.setViewportSize({ width: 390, height: 844 });
    assert.deepEqual(await accessibilityViolations(page), [], `${name} at 390x844: WCAG A/AA violations`);
    await page.setViewportSize(size);
  }

  user(name) {
    const u = this.setup.users.find((x) => x.name === name);
    assert.ok(u, `demo user ${name}`);
    return u;
  }
}
