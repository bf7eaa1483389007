/*
 * Runs an HTTP server on a background thread whose handler stores span posts for the test thread
 * to read. The two sides share the stored bodies and the reply status, both under mu_, and the
 * handler signals arrived_ after each request. Bodies stay raw text and are parsed anew for each
 * query. Tests should check ok() first, since it is set only once listening has succeeded.
 */
#include "tracing/collector_testing.h"

#include "platform/testing/sync.h"

namespace sso::tracing::testing {

namespace http = platform::http;

FakeCollector::FakeCollector() {
  http::ServerOptions options;
  options.event_loops = 2;
  options.max_body_bytes = 8 << 20;
  server_ = std::make_unique<http::Server>(
      [this](http::ResponseWriter& w, http::Request& r) {
        int status;
        {
          // The body is kept even when the chosen status is a failure, so a retried post shows up
          // again.
          std::lock_guard lock(mu_);
          if (r.method == "POST" && r.path == "/api/v2/spans") bodies_.push_back(r.body);
          status = status_;
        }
        arrived_.notify_all();
        w.WriteHeader(status);
      },
      options);
  if (!server_->Listen("127.0.0.1:0")) return;
  serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  ok_ = true;
}

FakeCollector::~FakeCollector() {
  (void)server_->Close();
  // serving_ is empty if listening failed; otherwise this waits until the server thread has
  // stopped using the members.
  if (serving_.valid()) serving_.wait();
}

std::string FakeCollector::URL() const { return "http://" + server_->Addr() + "/api/v2/spans"; }

void FakeCollector::SetStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

std::vector<std::string> FakeCollector::Bodies() {
  std::lock_guard lock(mu_);
  return bodies_;
}

std::vector<nlohmann::json> FakeCollector::Spans() {
  std::vector<nlohmann::json> spans;
  for (const std::string& body : Bodies()) {
    // With exceptions off, malformed JSON yields a discarded value, which is not an array and is
    // skipped.
    auto list = nlohmann::json::parse(body, nullptr, false);
    if (!list.is_array()) continue;
    for (auto& s : list) spans.push_back(s);
  }
  return spans;
}

nlohmann::json FakeCollector::WaitForSpan(const std::function<bool(const nlohmann::json&)>& match) {
  auto deadline = std::chrono::steady_clock::now() + testsupport::kSafety;
  for (;;) {
    for (auto& s : Spans())
      if (match(s)) return s;
    std::unique_lock lock(mu_);
    size_t seen = bodies_.size();
    if (!arrived_.wait_until(lock, deadline, [&] { return bodies_.size() != seen; })) return nullptr;
  }
}

}  // namespace sso::tracing::testing
