// The U2F step: reads the sign request from the page, asks the security
// key to sign it, and posts the key's answer with the login form.
//
// Browsers no longer offer the FIDO U2F API, so where WebAuthn exists the
// key is asked through navigator.credentials.get: keys registered the U2F
// way (version "U2F_V2") through the appid extension, which makes them
// sign what a U2F signature covers; keys registered through WebAuthn
// (version "WebAuthn", whose "appId" member holds the relying party id, a
// host name) with that relying party. The answer is put in the U2F sign
// response's form, which the login server passes on unchanged: keyHandle,
// signatureData (the flags byte and counter of the authenticator data,
// then the signature) and clientData, all in web-safe base64.
var ssoU2F = {
  kVersionWebAuthn: 'WebAuthn',
  kTimeoutSeconds: 300,

  get_sign_request: function () {
    return JSON.parse($('meta[name="u2f_request"]').attr('value'));
  },

  show_message: function (text) {
    $('#u2fMsg').text(text).removeClass('hidden');
  },

  // A button after the message that asks the key again, with the same
  // challenge; made once, shown when an attempt did not reach the server.
  offer_retry: function () {
    var button = $('#u2fRetry');
    if (!button.length) {
      button = $('<button type="button" id="u2fRetry" class="btn btn-primary">Try again</button>');
      button.on('click', function () {
        button.addClass('hidden');
        ssoU2F.sign();
      });
      $('#u2fMsg').after(button);
    }
    button.removeClass('hidden');
  },

  is_error: function (response) {
    return 'errorCode' in response && response.errorCode !== u2f.ErrorCodes.OK;
  },

  error_message: function (response) {
    var message = 'U2F error code ' + response.errorCode;
    for (var name in u2f.ErrorCodes) {
      if (u2f.ErrorCodes[name] === response.errorCode) {
        message += ' (' + name + ')';
      }
    }
    if (response.errorMessage) {
      message += ': ' + response.errorMessage;
    }
    return message;
  },

  sign_callback: function (response) {
    if (ssoU2F.is_error(response)) {
      ssoU2F.show_message(ssoU2F.error_message(response));
      ssoU2F.offer_retry();
      return;
    }
    ssoU2F.show_message('Touch received, sending to server...');
    $('#u2fResponseField').val(JSON.stringify(response));
    $('#u2fForm').submit();
  },

  to_base64url: function (buffer) {
    var bytes = new Uint8Array(buffer);
    var text = '';
    for (var i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  },

  from_base64url: function (text) {
    var b64 = text.replace(/-/g, '+').replace(/_/g, '/');
    var raw = atob(b64 + '==='.slice((b64.length + 3) % 4));
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  },

  // The WebAuthn form of the sign request. One request covers the keys of
  // one relying party (the first WebAuthn key's, else this host) and the
  // U2F keys of one application id (the first one's); others are left out.
  webauthn_request: function (request) {
    var keys = request.registeredKeys || [];
    var rpId = null;
    var appId = null;
    var allow = [];
    for (var i = 0; i < keys.length; i++) {
      var key = keys[i];
      var webauthn = key.version === ssoU2F.kVersionWebAuthn;
      var scope = key.appId || (webauthn ? window.location.hostname : request.appId);
      if (webauthn) {
        if (rpId === null) rpId = scope;
        if (scope !== rpId) continue;
      } else {
        if (appId === null) appId = scope;
        if (scope !== appId) continue;
      }
      allow.push({ type: 'public-key', id: ssoU2F.from_base64url(key.keyHandle) });
    }
    var options = {
      challenge: ssoU2F.from_base64url(request.challenge),
      allowCredentials: allow,
      userVerification: 'discouraged',
      timeout: ssoU2F.kTimeoutSeconds * 1000,
    };
    if (rpId !== null) options.rpId = rpId;
    if (appId !== null) options.extensions = { appid: appId };
    return { publicKey: options };
  },

  // The assertion in the U2F sign response's form.
  webauthn_response: function (credential) {
    var authData = new Uint8Array(credential.response.authenticatorData);
    var signature = new Uint8Array(credential.response.signature);
    // After the 32-byte relying party hash: the flags byte and the counter.
    var signatureData = new Uint8Array(5 + signature.length);
    signatureData.set(authData.subarray(32, 37), 0);
    signatureData.set(signature, 5);
    return {
      keyHandle: ssoU2F.to_base64url(credential.rawId),
      signatureData: ssoU2F.to_base64url(signatureData),
      clientData: ssoU2F.to_base64url(credential.response.clientDataJSON),
    };
  },

  webauthn_error_message: function (error) {
    var name = error && error.name ? error.name : 'Error';
    if (name === 'NotAllowedError') {
      return 'The security key was not used: the request was cancelled, timed out, or no registered key answered (' +
        name + ').';
    }
    if (name === 'SecurityError') {
      return 'This page may not use the security key: the key belongs to another site (' + name + ').';
    }
    if (name === 'AbortError') return 'The security key request was interrupted (' + name + ').';
    return 'Security key error (' + name + ')' + (error && error.message ? ': ' + error.message : '') + '.';
  },

  webauthn_sign: function (request) {
    var options;
    try {
      options = ssoU2F.webauthn_request(request);
    } catch (e) {
      ssoU2F.show_message('The sign request cannot be used: ' + e.message);
      return;
    }
    navigator.credentials.get(options).then(function (credential) {
      ssoU2F.sign_callback(ssoU2F.webauthn_response(credential));
    }, function (error) {
      ssoU2F.show_message(ssoU2F.webauthn_error_message(error));
      ssoU2F.offer_retry();
    });
  },

  sign: function () {
    var request;
    try {
      request = ssoU2F.get_sign_request();
    } catch (e) {
      // No usable sign request: nothing to ask the key.
      return;
    }
    console.log('Waiting for touch...');
    if (window.PublicKeyCredential && navigator.credentials && navigator.credentials.get) {
      ssoU2F.webauthn_sign(request);
      return;
    }
    u2f.sign(request.appId, request.challenge, request.registeredKeys,
             ssoU2F.sign_callback, ssoU2F.kTimeoutSeconds);
  },

  // After a refused answer the key is asked again only on request: asking
  // at once would cover the failure notice with the browser's prompt, and
  // a key that signs without a touch would be refused over and over.
  start: function () {
    if ($('#u2fForm .error').length) {
      ssoU2F.offer_retry();
      return;
    }
    ssoU2F.sign();
  }
};

$(document).ready(ssoU2F.start);
