// The URL-path router of the front end: prefix routes tried in the order
// they were added. Before any route is tried, a path that is not in clean
// form (repeated slashes, "." or ".." segments; a trailing slash counts as
// clean) is answered with 301 to its clean form, the query kept. No
// matching route answers 404 "404 page not found". Paths are compared
// decoded. Read-only once built; serves any number of requests at once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/http/handler.h"

namespace sso::server {

class PathRouter {
 public:
  // Paths beginning with `prefix` go to `handler`.
  void PathPrefix(std::string prefix, platform::http::Handler handler);
  // Same, with `prefix` removed from the path before `handler` sees it.
  void StripPrefix(std::string prefix, platform::http::Handler handler);

  void operator()(platform::http::ResponseWriter& w, platform::http::Request& r) const;

 private:
  struct Route {
    std::string prefix;
    bool strip;
    platform::http::Handler handler;
  };
  std::vector<Route> routes_;
};

// The clean form of `path` as the router redirects to it: CleanPath with a
// trailing slash kept.
std::string cleanRoutePath(std::string_view path);

}  // namespace sso::server
