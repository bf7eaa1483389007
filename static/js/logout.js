// The logout progress page: calls every service's logout endpoint from the
// browser, with the browser's cookies for that service, and shows the
// outcome per service.
var ssoLogout = {
  get_services: function () {
    return JSON.parse($('#services').attr('data-services')) || [];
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
    });
  },

  logout: function () {
    $('.logout-status').show();
    var services = ssoLogout.get_services();
    for (var i = 0; i < services.length; i++) {
      ssoLogout.logout_service(i, services[i]);
    }
  }
};

$(document).ready(ssoLogout.logout);
