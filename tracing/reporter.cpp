#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/core/log.h"
#include "tracing/tracing_internal.h"

namespace sso::tracing {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;

namespace {

std::atomic<uint64_t> g_next_reporter_id{1};

// The calling thread's buffer, for the reporter it last added to. Tests
// and tools may run several reporters one after another on a thread; a
// switch simply starts a new buffer.
struct LocalCache {
  uint64_t owner = 0;
  std::shared_ptr<void> local;
};
thread_local LocalCache t_local;

}  // namespace

Reporter::Reporter(Endpoint local, PostFunc post, ReporterOptions options)
    : id_(g_next_reporter_id.fetch_add(1, std::memory_order_relaxed)),
      local_(std::move(local)),
      post_(std::move(post)),
      options_(options),
      thread_([this] { Run(); }) {}

Reporter::~Reporter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

Reporter::Local& Reporter::ThisThreadsLocal() {
  if (t_local.owner != id_) {
    auto l = std::make_shared<Local>();
    l->spans.reserve(kLocalBatch);
    {
      std::lock_guard lock(mu_);
      locals_.push_back(l);
    }
    t_local = {id_, l};
  }
  return *static_cast<Local*>(t_local.local.get());
}

void Reporter::Add(Span span) {
  Local& l = ThisThreadsLocal();
  bool wake;
  {
    std::lock_guard local_lock(l.mu);
    l.spans.push_back(std::move(span));
    size_t total = buffered_.fetch_add(1, std::memory_order_relaxed) + 1 + queued_.load(std::memory_order_relaxed);
    // Over the bound, the span goes to held_ at once, where the oldest
    // are dropped: the buffers never let the bound be passed.
    if (l.spans.size() >= kLocalBatch || total > options_.max_held) {
      std::lock_guard lock(mu_);
      AppendLocked(l.spans);
    }
    wake = total >= options_.batch_size;
  }
  // One add per round wakes the reporter thread; the others stay off mu_.
  if (wake && !wake_asked_.exchange(true, std::memory_order_relaxed)) {
    {
      std::lock_guard lock(mu_);
      wake_pending_ = true;
    }
    wake_.notify_one();
  }
}

void Reporter::AppendLocked(std::vector<Span>& spans) {
  buffered_.fetch_sub(spans.size(), std::memory_order_relaxed);
  for (Span& span : spans) {
    // The batch being posted counts against the bound, and holds the
    // oldest spans: those are the first to go, when the batch comes back.
    // Spans still in other threads' buffers count too.
    if (held_.size() + sending_ - doomed_ + buffered_.load(std::memory_order_relaxed) >= options_.max_held) {
      ++dropped_;
      if (doomed_ < sending_) {
        ++doomed_;
      } else if (!held_.empty()) {
        held_.pop_front();
      } else {
        continue;
      }
    }
    held_.push_back(std::move(span));
  }
  spans.clear();
  queued_.store(held_.size() + sending_ - doomed_, std::memory_order_relaxed);
}

void Reporter::CollectLocals() {
  std::vector<std::shared_ptr<Local>> locals;
  {
    std::lock_guard lock(mu_);
    locals = locals_;
  }
  // Each buffer's lock is held while its spans move, so that a thread's
  // spans keep their order in held_.
  for (auto& l : locals) {
    std::lock_guard local_lock(l->mu);
    if (l->spans.empty()) continue;
    std::lock_guard lock(mu_);
    AppendLocked(l->spans);
  }
  locals.clear();
  std::lock_guard lock(mu_);
  // A buffer only this reporter still knows belongs to a thread that has
  // ended or moved to another reporter; it was just emptied.
  std::erase_if(locals_, [](const std::shared_ptr<Local>& l) { return l.use_count() == 1; });
}

size_t Reporter::Held() {
  std::lock_guard lock(mu_);
  return held_.size() + sending_ - doomed_ + buffered_.load(std::memory_order_relaxed);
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
    wake_.wait_until(lock, next,
                     [&] { return stop_ || (!failing && (wake_pending_ || held_.size() >= options_.batch_size)); });
    if (stop_) break;
    wake_pending_ = false;
    wake_asked_.store(false, std::memory_order_relaxed);
    lock.unlock();
    CollectLocals();
    lock.lock();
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
    queued_.store(held_.size() + sending_ - doomed_, std::memory_order_relaxed);
    failing = !posted;
    if (failing || held_.size() < options_.batch_size) next = std::chrono::steady_clock::now() + options_.interval;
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
    // On the reporter's own thread, never a loop's.
    CURLcode rc = curl_easy_perform(h->easy);
    if (rc != CURLE_OK) return Fail(Error::Format("posting spans: {}", curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) return Ok();
    retry = status >= 500 || status == 408 || status == 429;
    return Fail(Error::Format("the collector answered {}", status));
  };
}

}  // namespace sso::tracing
