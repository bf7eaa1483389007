// The demo's key registration page. The demo auth server checks the
// user's credentials and hands out a challenge; the browser creates a
// credential (a security key or a passkey) for the login server's host;
// the new public key goes back to the auth server, which keeps it.
(function () {
  'use strict';
  var form = document.getElementById('registerForm');
  var button = document.getElementById('registerButton');
  var message = document.getElementById('registerMsg');

  function toBase64URL(buffer) {
    var bytes = new Uint8Array(buffer);
    var text = '';
    for (var i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  function fromBase64URL(text) {
    var b64 = text.replace(/-/g, '+').replace(/_/g, '/');
    var raw = atob(b64 + '==='.slice((b64.length + 3) % 4));
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  function show(text, failed) {
    message.textContent = text;
    message.className = failed ? 'error' : '';
  }

  // Posts form fields; resolves with the JSON answer, rejects with its error.
  function post(path, fields) {
    return fetch(path, { method: 'POST', body: new URLSearchParams(fields), credentials: 'omit' })
      .then(function (response) {
        return response.json().catch(function () { return {}; }).then(function (answer) {
          if (!response.ok) throw new Error(answer.error || 'The server answered ' + response.status + '.');
          return answer;
        });
      });
  }

  function browserError(e) {
    if (e && e.name === 'NotAllowedError') {
      return 'The browser did not create a key: the request was cancelled or timed out. Try again.';
    }
    if (e && e.name === 'InvalidStateError') return 'This key is registered already.';
    return 'The browser could not create a key' + (e && e.name ? ' (' + e.name + ')' : '') + '.';
  }

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    if (!window.PublicKeyCredential) {
      show('This browser offers no WebAuthn: it cannot register a key.', true);
      return;
    }
    var username = form.username.value;
    button.disabled = true;
    show('Checking the password...', false);
    post('options', { username: username, password: form.password.value, otp: form.otp.value })
      .then(function (options) {
        show('Touch the security key, or confirm the passkey...', false);
        return navigator.credentials.create({
          publicKey: {
            rp: options.rp,
            user: { id: fromBase64URL(options.user.id), name: options.user.name, displayName: options.user.displayName },
            challenge: fromBase64URL(options.challenge),
            pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
            authenticatorSelection: { residentKey: 'preferred', userVerification: 'discouraged' },
            attestation: 'none',
            timeout: 300000,
          },
        }).catch(function (e) { throw new Error(browserError(e)); });
      })
      .then(function (credential) {
        var response = credential.response;
        return post('register', {
          username: username,
          credential_id: toBase64URL(credential.rawId),
          client_data: toBase64URL(response.clientDataJSON),
          authenticator_data: toBase64URL(response.getAuthenticatorData()),
          public_key: toBase64URL(response.getPublicKey()),
        });
      })
      .then(function (answer) {
        form.password.value = '';
        form.otp.value = '';
        show(answer.message, false);
      })
      .catch(function (e) { show(e.message, true); })
      .then(function () { button.disabled = false; });
  });
})();
