#include "platform/http/mux.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "platform/http/url.h"

namespace sso::platform::http {

namespace {

// The canonical form of a request path: rooted, cleaned, and keeping a
// trailing slash the request had.
std::string CanonicalPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string clean = CleanPath(rooted);
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

std::string WithQuery(std::string_view path, std::string_view raw_query) {
  std::string url = EscapePath(path);
  if (!raw_query.empty()) {
    url.push_back('?');
    url.append(raw_query);
  }
  return url;
}

}  // namespace

SSO_DEFINE_ERROR(ErrInvalidPattern, "http: invalid pattern");
SSO_DEFINE_ERROR(ErrNilHandler, "http: nil handler");

struct ServeMux::State {
  mutable std::shared_mutex mu;
  // Entries are never removed or replaced, so pointers to the mapped
  // handlers stay valid and may be used after the lock is released.
  std::map<std::string, Handler, std::less<>> exact;  // every pattern
  // Subtree patterns, longest first.
  std::vector<std::pair<std::string_view, const Handler*>> subtrees;

  // The handler for an already canonical path, or nullptr.
  const Handler* Match(std::string_view path) const {
    if (auto it = exact.find(path); it != exact.end()) return &it->second;
    for (const auto& [pattern, handler] : subtrees) {
      if (path.starts_with(pattern)) return handler;
    }
    return nullptr;
  }

  // Whether "/x" should go to the registered subtree "/x/".
  bool ShouldRedirectToSlash(std::string_view path) const {
    if (path.empty() || path.back() == '/' || exact.contains(path)) return false;
    return exact.contains(std::string(path) + "/");
  }
};

ServeMux::ServeMux() : state_(std::make_shared<State>()) {}

Result<void> ServeMux::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') return Fail(ErrInvalidPattern);
  if (!handler) return Fail(ErrNilHandler);
  std::unique_lock lock(state_->mu);
  auto [it, inserted] = state_->exact.try_emplace(pattern, std::move(handler));
  if (!inserted) return Fail(platform::Error::New("http: multiple registrations for " + pattern));
  if (pattern.back() == '/') {
    auto& subtrees = state_->subtrees;
    std::pair<std::string_view, const Handler*> entry(it->first, &it->second);
    auto pos = std::find_if(subtrees.begin(), subtrees.end(),
                            [&](const auto& e) { return e.first.size() < entry.first.size(); });
    subtrees.insert(pos, entry);
  }
  return Ok();
}

void ServeMux::operator()(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    // "OPTIONS *" asks about the server, not a resource; nothing here
    // answers it.
    w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  std::string redirect;
  const Handler* handler = nullptr;
  {
    std::shared_lock lock(state_->mu);
    // CONNECT names an authority, not a path: no cleaning.
    const std::string path = r.method == "CONNECT" ? r.path : CanonicalPath(r.path);
    if (state_->ShouldRedirectToSlash(path)) {
      redirect = WithQuery(path + "/", r.raw_query);
    } else if (path != r.path) {
      redirect = WithQuery(path, r.raw_query);
    } else {
      handler = state_->Match(path);
    }
  }
  if (!redirect.empty()) {
    Redirect(w, r, redirect, 301);
  } else if (handler != nullptr) {
    (*handler)(w, r);
  } else {
    NotFound(w, r);
  }
}

}  // namespace sso::platform::http
