// Test support: an HTTPS responder on loopback (our own HTTP server with a
// TLS context that demands a client certificate) that counts requests and
// the connections they came on.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/http/handler.h"
#include "platform/http/server.h"

namespace sso::clientutil::testing {

class TestResponder {
 public:
  TestResponder(std::shared_ptr<ssl_ctx_st> tls, platform::http::Handler handler);
  ~TestResponder();

  bool ok() const { return ok_; }
  // "127.0.0.1:PORT", a backend target.
  std::string target() const { return server_->Addr(); }
  int requests();
  // Distinct client connections seen.
  int connections();

 private:
  platform::http::Handler handler_;
  std::unique_ptr<platform::http::Server> server_;
  std::future<platform::Result<void>> serving_;
  bool ok_ = false;
  std::mutex mu_;
  int requests_ = 0;
  std::set<std::string> peers_;
};

}  // namespace sso::clientutil::testing
