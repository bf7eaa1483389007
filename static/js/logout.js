// The logout progress page: calls every service's logout endpoint from the
// browser, with the browser's cookies for that service, shows the outcome
// per service and, once every call has ended, says so in one sentence (a
// live region, so screen readers announce it).
var ssoLogout = {
  pending: 0,
  failed: [],
  total: 0,

  get_services: function () {
    return JSON.parse($('#services').attr('data-services')) || [];
  },

  plural: function (n) {
    return n === 1 ? '1 service' : n + ' services';
  },

  // The sentence once no call is pending.
  result_text: function () {
    if (ssoLogout.total === 0) return 'You are signed out.';
    if (ssoLogout.failed.length === 0) {
      return 'You are signed out of ' + ssoLogout.plural(ssoLogout.total) + '.';
    }
    var ok = ssoLogout.total - ssoLogout.failed.length;
    return 'You are signed out of ' + ok + ' of ' + ssoLogout.plural(ssoLogout.total) +
      '. Signing out failed for: ' + ssoLogout.failed.join(', ') + '.';
  },

  finish_one: function () {
    ssoLogout.pending--;
    if (ssoLogout.pending === 0) $('#logoutResult').text(ssoLogout.result_text());
  },

  logout_service: function (index, service) {
    var status = $('#status_' + index);
    console.log('logging out of ' + service.name);
    $.ajax({
      url: service.url,
      type: 'GET',
      // A CORS-safelisted type, so the browser sends no preflight.
      contentType: 'text/plain',
      crossDomain: true,
      xhrFields: {withCredentials: true}
    }).done(function () {
      status.text('OK').addClass('logout-status-ok');
      console.log('successful logout for ' + service.name);
    }).fail(function () {
      status.text('ERROR').addClass('logout-status-error');
      console.log('error logging out of ' + service.name);
      ssoLogout.failed.push(service.name);
    }).always(ssoLogout.finish_one);
  },

  logout: function () {
    $('.logout-status').show();
    var services = ssoLogout.get_services();
    ssoLogout.total = services.length;
    ssoLogout.pending = services.length;
    if (services.length === 0) $('#logoutResult').text(ssoLogout.result_text());
    for (var i = 0; i < services.length; i++) {
      ssoLogout.logout_service(i, services[i]);
    }
  }
};

$(document).ready(ssoLogout.logout);
