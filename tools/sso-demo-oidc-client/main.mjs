#!/usr/bin/env node
// sso-demo-oidc-client: the demo's application that signs in with OpenID
// Connect (relying_party.mjs), served over HTTPS on one address until
// SIGINT or SIGTERM.
//
//   node tools/sso-demo-oidc-client/main.mjs -addr 127.0.0.1:8446 \
//     -base-url https://localhost:8446/oidc/ -issuer https://localhost:8447/ \
//     -client-id demo -client-secret-file secret.txt \
//     -ca tls.crt -cert tls.crt -key tls.key
//
// The client secret comes from a file (a command line is visible to every
// user of the machine); without -client-secret-file the client is public.
// Without -cert and -key it serves plain HTTP, for a TLS proxy in front.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { parseArgs } from 'node:util';
import { RelyingParty } from './relying_party.mjs';

const usage = `usage: sso-demo-oidc-client -addr HOST:PORT -base-url URL -issuer URL -client-id ID
       [-client-secret-file FILE] [-scope "openid profile groups"] [-ca FILE] [-cert FILE -key FILE]`;

function fail(message, status = 2) {
  console.error(`sso-demo-oidc-client: ${message}`);
  if (status === 2) console.error(usage);
  process.exit(status);
}

let values;
try {
  // parseArgs takes "--name"; the project's programs take "-name".
  const args = process.argv.slice(2).map((a) => (/^-[a-z]/.test(a) ? `-${a}` : a));
  ({ values } = parseArgs({
    args,
    options: {
      addr: { type: 'string' },
      'base-url': { type: 'string' },
      issuer: { type: 'string' },
      'client-id': { type: 'string' },
      'client-secret-file': { type: 'string' },
      scope: { type: 'string' },
      ca: { type: 'string' },
      cert: { type: 'string' },
      key: { type: 'string' },
    },
    strict: true,
  }));
} catch (err) {
  fail(err.message.replaceAll("'--", "'-"));
}
for (const required of ['addr', 'base-url', 'issuer', 'client-id']) {
  if (!values[required]) fail(`-${required} is required`);
}
if (!values.cert !== !values.key) fail('-cert and -key go together');
const addr = /^(.*):(\d+)$/.exec(values.addr);
if (!addr) fail(`-addr ${values.addr} is not HOST:PORT`);

const read = (file) => {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (err) {
    return fail(`${file}: ${err.message}`, 1);
  }
};

let rp;
try {
  rp = new RelyingParty({
    baseUrl: values['base-url'],
    issuer: values.issuer,
    clientId: values['client-id'],
    clientSecret: values['client-secret-file'] ? read(values['client-secret-file']).trim() : undefined,
    scope: values.scope,
    ca: values.ca ? read(values.ca) : undefined,
  });
} catch (err) {
  fail(err.message, 1);
}

const handler = (req, res) => rp.handle(req, res);
const server = values.cert
  ? https.createServer({ cert: read(values.cert), key: read(values.key) }, handler)
  : http.createServer(handler);
// Bounds on what a client may hold: the head within 10 s, the whole
// request within 30 s, and no more connections than a demo needs.
server.headersTimeout = 10_000;
server.requestTimeout = 30_000;
server.maxConnections = 1000;
server.on('clientError', (err, socket) => socket.destroy());
server.on('error', (err) => fail(`listen on ${values.addr}: ${err.message}`, 1));
server.listen(Number(addr[2]), addr[1].replace(/^\[(.*)\]$/, '$1'), () => {
  const { address, port } = server.address();
  const where = address.includes(':') ? `[${address}]:${port}` : `${address}:${port}`;
  console.error(`sso-demo-oidc-client: serving ${values['base-url']} on ${where}, provider ${values.issuer}`);
});

const stop = () => {
  console.error('sso-demo-oidc-client: exiting');
  server.close();
  server.closeAllConnections();
  rp.close();
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
