// The U2F step: reads the sign request from the page, asks the security
// key to sign it, and posts the key's answer with the login form.
var ssoU2F = {
  get_sign_request: function () {
    return JSON.parse($('meta[name="u2f_request"]').attr('value'));
  },

  show_message: function (text) {
    $('#u2fMsg').text(text).removeClass('hidden');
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
      // Reloading the page starts over with the same challenge.
      ssoU2F.show_message(ssoU2F.error_message(response));
      return;
    }
    ssoU2F.show_message('Touch received, sending to server...');
    $('#u2fResponseField').val(JSON.stringify(response));
    $('#u2fForm').submit();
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
    u2f.sign(request.appId, request.challenge, request.registeredKeys,
             ssoU2F.sign_callback, 300);
  }
};

$(document).ready(ssoU2F.sign);
