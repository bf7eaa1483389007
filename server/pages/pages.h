// The page templates: one parsed set of the embedded templates, and the
// data each page reads. Pages are rendered by file name
// ("login_password.html", "login_otp.html", "login_u2f.html",
// "logout.html"); every one of them shows the frame of "page.html" around
// its content.
//
// Values are escaped for their place in the page (element text, attribute,
// URL); `CSRFField` alone is inserted as markup. A Templates object is
// read-only once built and may render from any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/protocol.h"
#include "platform/core/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace ctemplate {
class TemplateCache;
}

namespace sso::server::pages {

// One service on the logout page.
struct PageService {
  std::string URL;   // its logout endpoint
  std::string Name;  // the service name
};

// What the pages read. A field left at its default reads as empty or false.
struct PageData {
  std::string URLPrefix;  // links, script sources and form actions
  // Trusted markup: the CSRF hidden input for this request, or "".
  std::string CSRFField;
  bool Error = false;    // the last attempt on this page failed
  std::string Username;  // shown back on the password page after a failure
  // The login pages: the destination their forms post back ("r"), the
  // service it names (shown on the password page), and whether the login
  // had to start again because its session ended before the second step.
  std::string Target;
  std::string ServiceName;
  bool Expired = false;
  // The error page ("error.html"): the status's reason phrase (its heading
  // and, after "Error: ", its title), the message, and where to start again
  // (no link when StartURL is empty).
  std::string ErrorStatus;
  std::string ErrorMessage;
  std::string StartURL;
  std::string StartLabel;
  // When set, the frame carries the request as JSON in the "u2f_request"
  // meta element and loads the U2F scripts.
  std::optional<auth::u2f::SignRequest> U2FSignRequest;
  bool IncludeLogoutScripts = false;
  bool IsPOST = false;  // which logout view: confirmation or progress
  std::vector<PageService> Services;
  std::string ServicesJSON;  // see ServicesJSONText
};

// The JSON form of the logout list as the logout script reads it: an array
// of {"url", "name"} objects in list order, "null" for an empty list.
std::string ServicesJSONText(const std::vector<PageService>& services);

// The FIDO U2F JavaScript API 1.1 JSON form of a sign request, or "" when
// it cannot be serialised.
std::string SignRequestJSON(const auth::u2f::SignRequest& request);

class Templates {
 public:
  Templates(Templates&&) noexcept;
  Templates& operator=(Templates&&) noexcept;
  ~Templates();

  // The page `name` with `data`, or an error for a name that is not in the
  // set or a page that could not be expanded. Nothing is written anywhere
  // on failure.
  [[nodiscard]] platform::Result<std::string> Render(std::string_view name, const PageData& data) const;

 private:
  friend platform::Result<Templates> parseTemplates(
      const std::function<platform::Result<std::vector<std::string>>()>&,
      const std::function<platform::Result<std::string_view>(std::string_view)>&);
  Templates();

  // Each thread renders from its own clone of the cache: expanding from a
  // shared cache serialises on its lock.
  const ctemplate::TemplateCache& ThreadCache() const;

  std::unique_ptr<ctemplate::TemplateCache> cache_;
  std::vector<std::string> names_;
  uint64_t id_;
};

// Parses every file the listing names, in its order, from `read("templates/"
// + name)`. The error is the log line that start-up ends with: "no asset
// dir for templates: %v", "could not read embedded template %s: %v" or
// "error parsing template %s: %v". Start-up only: parsing briefly takes
// over std::cerr to collect the template library's messages.
[[nodiscard]] platform::Result<Templates> parseTemplates(
    const std::function<platform::Result<std::vector<std::string>>()>& list,
    const std::function<platform::Result<std::string_view>(std::string_view)>& read);

// Whether the client would rather read a page than plain text: its Accept
// header gives text/html (or application/xhtml+xml) a higher quality than
// text/plain, as browsers' navigations do ("text/html,...,*/*;q=0.8").
// Scripts, curl ("*/*") and services get the plain text.
bool PrefersHTML(const platform::http::Request& r);

// Renders a page by name (Templates::Render, or a handler's own renderer).
using PageRenderer = std::function<platform::Result<std::string>(std::string_view name, const PageData& data)>;

// An error reply of the browser-facing routes. For a client that
// PrefersHTML: `status` and "error.html" with the message and a link to
// `startURL` (when not empty, labelled `startLabel`), under the frame of
// `prefix`; for any other client, or when the page cannot be rendered, the
// plain-text reply of platform::http::Error. The message is the same in
// both.
void WriteError(platform::http::ResponseWriter& w, const platform::http::Request& r, std::string_view message,
                int status, std::string_view prefix, const PageRenderer& render, std::string_view startURL = "",
                std::string_view startLabel = "");

// The link of an error page about `service` (a service name): its own
// address, and the label "Return to " + the name.
std::pair<std::string, std::string> ServiceStartLink(std::string_view service);

// The embedded templates, parsed. A template that cannot be listed, read
// or parsed logs its line and ends the process with status 1.
Templates parseEmbeddedTemplates();

}  // namespace sso::server::pages
