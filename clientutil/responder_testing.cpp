#include "clientutil/responder_testing.h"

namespace sso::clientutil::testing {

TestResponder::TestResponder(std::shared_ptr<ssl_ctx_st> tls, platform::http::Handler handler)
    : handler_(std::move(handler)) {
  platform::http::ServerOptions options;
  options.tls = std::move(tls);
  options.event_loops = 2;
  server_ = std::make_unique<platform::http::Server>(
      [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
        {
          std::lock_guard lock(mu_);
          ++requests_;
          peers_.insert(r.remote_addr);
        }
        handler_(w, r);
      },
      options);
  if (!server_->Listen("127.0.0.1:0")) return;
  serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  ok_ = true;
}

TestResponder::~TestResponder() {
  (void)server_->Close();
  if (serving_.valid()) serving_.wait();
}

int TestResponder::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

int TestResponder::connections() {
  std::lock_guard lock(mu_);
  return static_cast<int>(peers_.size());
}

}  // namespace sso::clientutil::testing
