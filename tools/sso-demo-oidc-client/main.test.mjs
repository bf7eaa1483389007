// The program around the application: its command line, HTTPS serving and
// its end on SIGTERM.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const main = path.join(path.dirname(fileURLToPath(import.meta.url)), 'main.mjs');
const required = ['-base-url', 'https://localhost/oidc/', '-issuer', 'https://127.0.0.1:9', '-client-id', 'c'];

test('command line mistakes: the usage and status 2; an unreadable file: its name and status 1', () => {
  const cases = [
    { name: 'no -addr', args: required.slice(), status: 2, says: /-addr is required/ },
    { name: 'an unknown option', args: ['-addr', '127.0.0.1:0', ...required, '-colour', 'x'], status: 2, says: /Unknown option '-colour'/ },
    { name: '-cert without -key', args: ['-addr', '127.0.0.1:0', ...required, '-cert', 'x'], status: 2, says: /-cert and -key go together/ },
    { name: 'an -addr without port', args: ['-addr', 'localhost', ...required], status: 2, says: /is not HOST:PORT/ },
    {
      name: 'a secret file that is not there',
      args: ['-addr', '127.0.0.1:0', ...required, '-client-secret-file', '/nonexistent/secret'],
      status: 1,
      says: /\/nonexistent\/secret: ENOENT/,
    },
    { name: 'a base URL without its final slash', args: ['-addr', '127.0.0.1:0', ...required.slice(2), '-base-url', 'https://localhost/oidc'], status: 1, says: /must end in \// },
  ];
  for (const c of cases) {
    const r = spawnSync(process.execPath, [main, ...c.args], { encoding: 'utf8', timeout: 20_000 });
    assert.equal(r.status, c.status, `${c.name}: ${r.stderr}`);
    assert.match(r.stderr, c.says, c.name);
    assert.equal(/usage: sso-demo-oidc-client/.test(r.stderr), c.status === 2, `${c.name}: usage shown`);
  }
});

test('serves HTTPS with the given certificate and ends cleanly on SIGTERM', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'oidc-client-main-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', path.join(dir, 'tls.key'), '-out', path.join(dir, 'tls.crt'),
  ], { stdio: 'ignore' });
  const child = spawn(process.execPath, [
    main, '-addr', '127.0.0.1:0', ...required, '-cert', path.join(dir, 'tls.crt'), '-key', path.join(dir, 'tls.key'),
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  t.after(() => child.kill('SIGKILL'));
  let stderr = '';
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  const port = await new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => {
      stderr += d;
      const m = /serving \S+ on 127\.0\.0\.1:(\d+),/.exec(stderr);
      if (m) resolve(Number(m[1]));
    });
    exited.then(() => reject(new Error(`exited early: ${stderr}`)));
  });

  const answer = await new Promise((resolve, reject) => {
    https
      .get({ host: '127.0.0.1', port, path: '/oidc/health', ca: fs.readFileSync(path.join(dir, 'tls.crt')) }, (res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve([res.statusCode, body]));
      })
      .on('error', reject);
  });
  assert.deepEqual(answer, [200, 'ok\n']);

  child.kill('SIGTERM');
  assert.equal(await exited, 0);
  assert.match(stderr, /sso-demo-oidc-client: exiting/);
});
