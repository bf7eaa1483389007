// The plain path multiplexer. A pattern without a trailing slash matches
// that path exactly; one with a trailing slash ("/debug/") matches every
// path below it, and the longest matching pattern wins. Patterns are paths
// only (no host part).
//
// Before matching, a request path not in clean form ("//", "/./", "/../";
// a trailing slash is kept) is redirected with 301 to its clean form, the
// query kept; a request for "/x" when only the subtree "/x/" is registered
// is redirected with 301 to "/x/". No match answers 404
// "404 page not found".
//
// A ServeMux is a cheap handle: copies share one route table, so a copy
// taken as a Handler sees later registrations. Handle and serving are
// thread-safe; handlers run without any lock of the mux held.
#pragma once

#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/http/handler.h"

namespace sso::platform::http {

// A pattern that is empty or does not start with "/".
extern const platform::Error ErrInvalidPattern;  // "http: invalid pattern"
// An empty Handler.
extern const platform::Error ErrNilHandler;  // "http: nil handler"

class ServeMux {
 public:
  ServeMux();

  // Registers `handler` for `pattern`. A pattern registered twice fails
  // with "http: multiple registrations for <pattern>".
  [[nodiscard]] Result<void> Handle(std::string pattern, Handler handler);

  // Serves `r` with the matching handler, a redirect or 404.
  void operator()(ResponseWriter& w, Request& r) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sso::platform::http
