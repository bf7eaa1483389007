// Test support: a Zipkin collector on loopback that keeps every span list
// posted to it and answers with a status the test chooses.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/server.h"

namespace sso::tracing::testing {

class FakeCollector {
 public:
  FakeCollector();
  ~FakeCollector();
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  bool ok() const { return ok_; }
  // "http://127.0.0.1:PORT/api/v2/spans"
  std::string URL() const;

  // The status posts get from now on (202 unless set).
  void SetStatus(int status);

  // Every body posted so far, as sent.
  std::vector<std::string> Bodies();
  // Every span received so far.
  std::vector<nlohmann::json> Spans();
  // Waits (up to the tests' safety bound) until a received span satisfies
  // `match`; that span, or null.
  nlohmann::json WaitForSpan(const std::function<bool(const nlohmann::json&)>& match);

 private:
  std::unique_ptr<platform::http::Server> server_;
  std::future<platform::Result<void>> serving_;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable arrived_;
  int status_ = 202;                 // guarded by mu_
  std::vector<std::string> bodies_;  // guarded by mu_
};

}  // namespace sso::tracing::testing
