#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/core/blocking.h"
#include "platform/core/log.h"
#include "tracing/tracing_internal.h"

namespace sso::tracing {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;

Reporter::Reporter(Endpoint local, PostFunc post, ReporterOptions options)
    : local_(std::move(local)), post_(std::move(post)), options_(options), thread_([this] { Run(); }) {}

Reporter::~Reporter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Reporter::Add(Span span) {
  std::lock_guard lock(mu_);
  // The batch being posted counts against the bound, and holds the oldest
  // spans: those are the first to go, when the batch comes back.
  if (held_.size() + sending_ - doomed_ >= options_.max_held) {
    ++dropped_;
    if (doomed_ < sending_) {
      ++doomed_;
    } else if (!held_.empty()) {
      held_.pop_front();
    } else {
      return;
    }
  }
  held_.push_back(std::move(span));
  if (held_.size() == options_.batch_size) wake_.notify_one();
}

size_t Reporter::Held() {
  std::lock_guard lock(mu_);
  return held_.size() + sending_ - doomed_;
}

uint64_t Reporter::Dropped() {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Reporter::Run() {
  std::unique_lock lock(mu_);
  bool failing = false;
  auto next = std::chrono::steady_clock::now() + options_.interval;
  while (!stop_) {
    // A full batch goes at once, unless the collector just failed: then
    // the next try waits for the interval.
    wake_.wait_until(lock, next, [&] { return stop_ || (!failing && held_.size() >= options_.batch_size); });
    if (stop_) break;
    if (held_.empty()) {
      next = std::chrono::steady_clock::now() + options_.interval;
      continue;
    }
    size_t n = std::min(held_.size(), options_.batch_size);
    std::vector<Span> batch(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.begin() + n));
    held_.erase(held_.begin(), held_.begin() + n);
    sending_ = n;
    lock.unlock();

    bool retry = false;
    auto posted = post_(ZipkinJSON(batch, local_), retry);

    lock.lock();
    size_t doomed = std::exchange(doomed_, 0);
    sending_ = 0;
    if (posted) {
      dropped_ -= doomed;  // delivered after all
      if (failing) platform::Log("tracing: reporting spans again");
    } else {
      if (!failing) platform::Logf("tracing: cannot report spans: {}", posted.error().message());
      if (retry) {
        held_.insert(held_.begin(), std::make_move_iterator(batch.begin() + doomed),
                     std::make_move_iterator(batch.end()));
      } else {
        dropped_ += n - doomed;
      }
    }
    failing = !posted;
    if (failing || held_.size() < options_.batch_size)
      next = std::chrono::steady_clock::now() + options_.interval;
  }
}

namespace {

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

struct CurlHandle {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

}  // namespace

PostFunc CurlPost(std::string url, std::chrono::milliseconds timeout) {
  // One handle, used only by the reporter's thread, keeps its connection
  // to the collector alive between posts.
  auto h = std::make_shared<CurlHandle>();
  if (h->easy != nullptr) {
    h->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    h->headers = curl_slist_append(h->headers, "Expect:");
    CURL* e = h->easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h->headers);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
  }
  return [h](const std::string& json, bool& retry) -> Result<void> {
    retry = true;
    if (h->easy == nullptr) return Fail(Error::New("cannot create an HTTP client"));
    curl_easy_setopt(h->easy, CURLOPT_POSTFIELDS, json.data());
    curl_easy_setopt(h->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
    CURLcode rc;
    {
      platform::BlockingScope blocking;
      rc = curl_easy_perform(h->easy);
    }
    if (rc != CURLE_OK) return Fail(Error::Format("posting spans: {}", curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) return Ok();
    retry = status >= 500 || status == 408 || status == 429;
    return Fail(Error::Format("the collector answered {}", status));
  };
}

}  // namespace sso::tracing
