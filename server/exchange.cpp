// The ticket exchange endpoint: services trade a ticket they hold for one
// for another service, without a browser.
#include <string>

#include "platform/core/log.h"
#include "server/login_service.h"
#include "server/metrics/frontend_metrics.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace sso::server {

using platform::Logf;

void Frontend::handleExchange(http::ResponseWriter& w, http::Request& r) const {
  const std::string curTkt = r.FormValue("cur_tkt");
  const std::string curSvc = r.FormValue("cur_svc");
  const std::string curNonce = r.FormValue("cur_nonce");
  const std::string newSvc = r.FormValue("new_svc");
  const std::string newNonce = r.FormValue("new_nonce");

  auto ticket = loginService->Exchange(curTkt, curSvc, curNonce, newSvc, newNonce);
  if (!ticket) {
    // Identity, not text: only the login service's own refusal of the pair
    // is a 403.
    if (ticket.error() == ErrUnauthorized) {
      metrics::frontendMetrics().Exchange("refused");
      Logf("unauthorized exchange request ({} -> {})", platform::LogValue(curSvc), platform::LogValue(newSvc));
      http::Error(w, "Forbidden", 403);
      return;
    }
    metrics::frontendMetrics().Exchange("error");
    Logf("exchange error ({} -> {}): {}", platform::LogValue(curSvc), platform::LogValue(newSvc),
         ticket.error().message());
    http::Error(w, ticket.error().message(), 400);
    return;
  }
  metrics::frontendMetrics().Exchange("ok");
  w.Header().Set("Content-Type", "text/plain");
  w.Write(*ticket);
}

}  // namespace sso::server
