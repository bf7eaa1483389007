// The fetch that the OpenID Connect library uses for every request to the
// provider (discovery, keys, token, user info). Node's own fetch trusts
// only the system's authorities and reads answers of any size; this one
// trusts the authorities given (the demo's self-signed certificate), stops
// reading an answer at `maxBytes`, follows no redirect, and keeps a short
// record of its requests for the page to show.
import http from 'node:http';
import https from 'node:https';

export const kMaxAnswerBytes = 256 * 1024;
const kRecordLength = 20;

// Answers that may carry no body, which Response refuses to be given one.
const kNullBodyStatus = new Set([101, 103, 204, 205, 304]);

export class ProviderFetch {
  // `ca`: PEM text of the authorities to trust, or undefined for the
  // system's.
  constructor({ ca, maxBytes = kMaxAnswerBytes } = {}) {
    this.agent = new https.Agent({ ca, keepAlive: true, maxSockets: 16 });
    this.maxBytes = maxBytes;
    this.requests = []; // the newest last: {at, method, path, status}
    this.fetch = (url, init) => this.#request(url, init);
  }

  close() {
    this.agent.destroy();
  }

  #note(method, url, status) {
    this.requests.push({ at: new Date(), method, path: url.pathname, status });
    if (this.requests.length > kRecordLength) this.requests.shift();
  }

  async #request(input, init = {}) {
    const url = new URL(input instanceof Request ? input.url : String(input));
    const method = (init.method || 'GET').toUpperCase();
    const headers = Object.fromEntries(new Headers(init.headers).entries());
    let body = init.body;
    if (body instanceof URLSearchParams) {
      body = body.toString();
      headers['content-type'] ??= 'application/x-www-form-urlencoded;charset=UTF-8';
    } else if (body !== undefined && body !== null && typeof body !== 'string') {
      throw new TypeError('unsupported request body');
    }
    if (body) headers['content-length'] = String(Buffer.byteLength(body));

    const transport = url.protocol === 'https:' ? https : http;
    const options = { method, headers, signal: init.signal };
    if (url.protocol === 'https:') options.agent = this.agent;

    const { status, statusText, answerHeaders, bytes } = await new Promise((resolve, reject) => {
      const req = transport.request(url, options, (res) => {
        const chunks = [];
        let size = 0;
        res.on('data', (chunk) => {
          size += chunk.length;
          if (size > this.maxBytes) {
            reject(new Error(`the provider's answer from ${url.pathname} exceeds ${this.maxBytes} bytes`));
            res.destroy();
            return;
          }
          chunks.push(chunk);
        });
        res.on('error', reject);
        res.on('aborted', () => reject(new Error(`the provider's answer from ${url.pathname} was cut off`)));
        res.on('end', () => {
          const answerHeaders = new Headers();
          for (const [name, value] of Object.entries(res.headers)) {
            for (const v of Array.isArray(value) ? value : [value]) answerHeaders.append(name, v);
          }
          resolve({ status: res.statusCode, statusText: res.statusMessage, answerHeaders, bytes: Buffer.concat(chunks) });
        });
      });
      req.on('error', reject);
      req.end(body);
    }).catch((err) => {
      this.#note(method, url, 'failed');
      throw err;
    });
    this.#note(method, url, status);
    if (status < 200 || status > 599) throw new Error(`the provider answered ${url.pathname} with status ${status}`);
    return new Response(kNullBodyStatus.has(status) ? null : bytes, { status, statusText, headers: answerHeaders });
  }
}
