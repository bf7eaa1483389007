// Cookie values sealed with AES-256-GCM, so that the browser keeps our
// state (a login in progress, the session) without reading or changing
// it. The cookie's name is bound into the seal: a value sealed for one
// cookie is refused as another's.
import crypto from 'node:crypto';

// Browsers keep 4096 bytes per cookie, name and attributes included.
export const kMaxSealedLength = 3800;

export class CookieSealer {
  // `key`: 32 bytes.
  constructor(key) {
    if (!Buffer.isBuffer(key) || key.length !== 32) throw new Error('the cookie key must be 32 bytes');
    this.key = key;
  }

  // The sealed text of `value` (anything JSON can hold), good for
  // `ttlSeconds`; null when it would not fit into a cookie.
  seal(name, value, ttlSeconds, now = Date.now()) {
    const iv = crypto.randomBytes(12);
    const cipher = crypto.createCipheriv('aes-256-gcm', this.key, iv);
    cipher.setAAD(Buffer.from(name));
    const plain = Buffer.from(JSON.stringify({ exp: now + ttlSeconds * 1000, v: value }));
    const sealed = Buffer.concat([iv, cipher.update(plain), cipher.final(), cipher.getAuthTag()]).toString('base64url');
    return sealed.length <= kMaxSealedLength ? sealed : null;
  }

  // The value sealed for `name`, or null when the text is not one of ours,
  // was changed, was sealed for another cookie, or has expired.
  open(name, text, now = Date.now()) {
    if (typeof text !== 'string' || text.length > kMaxSealedLength || !/^[A-Za-z0-9_-]+$/.test(text)) return null;
    const bytes = Buffer.from(text, 'base64url');
    if (bytes.length < 12 + 16 + 1) return null;
    try {
      const decipher = crypto.createDecipheriv('aes-256-gcm', this.key, bytes.subarray(0, 12));
      decipher.setAAD(Buffer.from(name));
      decipher.setAuthTag(bytes.subarray(bytes.length - 16));
      const plain = Buffer.concat([decipher.update(bytes.subarray(12, bytes.length - 16)), decipher.final()]);
      const { exp, v } = JSON.parse(plain.toString());
      return typeof exp === 'number' && now < exp ? v : null;
    } catch {
      return null; // a failed tag check throws
    }
  }
}
