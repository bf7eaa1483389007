/*
 * Renders HTML pages from in-memory templates and decides whether an error goes out as a page or
 * as plain text. Templates are loaded through parseTemplates into one cache that is frozen before
 * use; Render fills a dictionary tree from PageData and expands a template from the calling
 * thread's clone of that cache. WriteError asks PrefersHTML, which weighs the Accept header by
 * means of ParseAccept, and then calls the renderer it was given for "error.html"; when HTML is
 * not preferred or rendering fails, it sends plain text instead. The JSON helpers make the text of
 * service lists and sign requests.
 */
#include "server/pages/pages.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <unordered_map>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <nlohmann/json.hpp>

#include "platform/core/ascii.h"
#include "platform/core/log.h"
#include "platform/http/handler.h"
#include "server/pages/assets.h"

namespace sso::server::pages {
namespace {

using platform::Error;
using platform::Fail;

// Part of the key under which the cache stores a template: expanding with another mode than the
// one used for parsing would find nothing.
constexpr ctemplate::Strip kStrip = ctemplate::DO_NOT_STRIP;
constexpr std::string_view kFrame = "page.html";

// Ids are not reused, which lets a thread's old clone stay in its map without being taken for
// another set's.
std::atomic<uint64_t> next_templates_id{1};

ctemplate::TemplateString View(std::string_view s) { return ctemplate::TemplateString(s.data(), s.size()); }

// Takes over std::cerr for its lifetime: the template library reports
// parse errors only there.
class CerrCapture {
 public:
  CerrCapture() : old_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;

  // The messages on one line, without the library's "ERROR: " labels.
  std::string Text() const {
    std::string text;
    std::istringstream in(buffer_.str());
    for (std::string line; std::getline(in, line);) {
      for (std::string_view label : {"ERROR: ", "Template : "}) {
        for (size_t at; (at = line.find(label)) != std::string::npos;) line.erase(at, label.size());
      }
      if (line.empty()) continue;
      if (!text.empty()) text += "; ";
      text += line;
    }
    return text.empty() ? "malformed template" : text;
  }

 private:
  // Declared before old_, whose initialiser already uses it; members are initialised in
  // declaration order.
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// The values the frame reads; an included template sees only its own
// dictionary, so each part of the frame gets a copy.
void FillFrame(ctemplate::TemplateDictionary* dict, const PageData& data, std::string_view sign_request_json,
               const char* part) {
  dict->SetFilename(View(kFrame));
  dict->ShowSection(part);
  dict->SetValue("URLPrefix", View(data.URLPrefix));
  if (data.U2FSignRequest) {
    dict->ShowSection("U2FSignRequest");
    dict->SetValue("U2FSignRequestJSON", View(sign_request_json));
  }
  if (data.IncludeLogoutScripts) dict->ShowSection("IncludeLogoutScripts");
  // The title tells a screen reader's user at once that the page reports a
  // failure.
  if (!data.ErrorStatus.empty()) {
    // SetValue copies the text into the dictionary, so the temporary string may die at the end of
    // this statement.
    dict->SetValue("Title", View("Error: " + data.ErrorStatus));
  } else {
    dict->SetValue("Title", data.Error || data.Expired ? "Error: Sign In" : "Sign In");
  }
}

// The quality a client's Accept header gives each kind of reply: the
// highest among the ranges that name it exactly, else that of its type's
// wildcard, else that of "*/*"; 0 when none matches.
struct AcceptQualities {
  double html = 0, plain = 0;
};

AcceptQualities ParseAccept(std::string_view accept) {
  // Specificity 2: exact; 1: "type/*"; 0: "*/*".
  double html[3] = {-1, -1, -1}, plain[3] = {-1, -1, -1};
  size_t start = 0;
  // Bounded by the header's size, which the HTTP reader caps.
  while (start <= accept.size()) {
    size_t comma = accept.find(',', start);
    std::string_view item =
        accept.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? accept.size() + 1 : comma + 1;
    std::string_view range = item.substr(0, item.find(';'));
    const std::string type = platform::ascii::ToLower(platform::ascii::TrimOWS(range));
    double q = 1;
    for (size_t semi = item.find(';'); semi != std::string_view::npos;) {
      size_t next = item.find(';', semi + 1);
      std::string_view param = platform::ascii::TrimOWS(
          item.substr(semi + 1, next == std::string_view::npos ? std::string_view::npos : next - semi - 1));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string value(param.substr(2));
        char* end = nullptr;
        double v = std::strtod(value.c_str(), &end);
        // Text that is no number, or a number outside 0 to 1, makes the range count as refused.
        // strtod stops at the first character it cannot use, so "0.5x" reads as 0.5.
        q = (end != value.c_str() && v >= 0 && v <= 1) ? v : 0;
      }
      semi = next;
    }
    auto take = [q](double& slot) { slot = std::max(slot, q); };
    if (type == "text/html" || type == "application/xhtml+xml") take(html[2]);
    if (type == "text/plain") take(plain[2]);
    if (type == "text/*") {
      take(html[1]);
      take(plain[1]);
    }
    if (type == "*/*") {
      take(html[0]);
      take(plain[0]);
    }
  }
  auto pick = [](const double(&by)[3]) {
    for (int i = 2; i >= 0; --i) {
      if (by[i] >= 0) return by[i];
    }
    return 0.0;
  };
  return {pick(html), pick(plain)};
}

}  // namespace

// One service with URL "u" and name "n" gives [{"url":"u","name":"n"}]; ordered_json keeps that
// member order. A string that is not UTF-8 makes the whole text empty.
std::string ServicesJSONText(const std::vector<PageService>& services) {
  if (services.empty()) return "null";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PageService& s : services) list.push_back({{"url", s.URL}, {"name", s.Name}});
  return toJSON(list);
}

std::string SignRequestJSON(const auth::u2f::SignRequest& request) {
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& k : request.RegisteredKeys) {
    keys.push_back({{"version", k.Version}, {"keyHandle", k.KeyHandle}, {"appId", k.AppID}});
  }
  return toJSON({{"appId", request.AppID}, {"challenge", request.Challenge}, {"registeredKeys", std::move(keys)}});
}

Templates::Templates() : cache_(std::make_unique<ctemplate::TemplateCache>()), id_(next_templates_id++) {}
Templates::Templates(Templates&&) noexcept = default;
Templates& Templates::operator=(Templates&&) noexcept = default;
Templates::~Templates() = default;

// Each thread expands from its own clone, so concurrent renders do not meet at one cache's lock.
// An entry stays in the map until its thread ends.
const ctemplate::TemplateCache& Templates::ThreadCache() const {
  // Keyed by id, not address: a later set may reuse a freed one's address.
  thread_local std::unordered_map<uint64_t, std::unique_ptr<ctemplate::TemplateCache>> clones;
  auto& clone = clones[id_];
  if (!clone) {
    clone.reset(cache_->Clone());
    clone->Freeze();
  }
  return *clone;
}

platform::Result<std::string> Templates::Render(std::string_view name, const PageData& data) const {
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
    return Fail(Error::Format("template {} is not defined", name));
  }
  std::string sign_request_json;
  // Made once and shared by the three frame parts; without a request it stays empty and FillFrame
  // does not read it.
  if (data.U2FSignRequest) sign_request_json = SignRequestJSON(*data.U2FSignRequest);

  ctemplate::TemplateDictionary dict("page");
  FillFrame(dict.AddIncludeDictionary("HEADER"), data, sign_request_json, "HEADER");
  FillFrame(dict.AddIncludeDictionary("FOOTER"), data, sign_request_json, "FOOTER");
  ctemplate::TemplateDictionary* restart = dict.AddIncludeDictionary("RESTART");
  FillFrame(restart, data, sign_request_json, "RESTART");
  restart->SetValue("CSRFField", View(data.CSRFField));
  if (!data.Target.empty()) {
    restart->ShowSection("HasTarget");
    restart->SetValue("Target", View(data.Target));
  }
  dict.SetValue("URLPrefix", View(data.URLPrefix));
  dict.SetValue("CSRFField", View(data.CSRFField));
  dict.ShowSection(data.Error ? "Error" : "NoError");
  dict.SetValue("Username", View(data.Username));
  if (!data.Target.empty()) {
    dict.ShowSection("HasTarget");
    dict.SetValue("Target", View(data.Target));
  }
  if (!data.ServiceName.empty()) {
    dict.ShowSection("HasService");
    dict.SetValue("ServiceName", View(data.ServiceName));
  }
  if (data.Expired) dict.ShowSection("Expired");
  dict.SetValue("ErrorStatus", View(data.ErrorStatus));
  dict.SetValue("ErrorMessage", View(data.ErrorMessage));
  // A label without a URL is left out, so the page gets no link that leads nowhere.
  if (!data.StartURL.empty()) {
    dict.ShowSection("HasStart");
    dict.SetValue("StartURL", View(data.StartURL));
    dict.SetValue("StartLabel", View(data.StartLabel));
  }
  if (data.Error || data.Expired) dict.ShowSection("Invalid");
  dict.ShowSection(data.IsPOST ? "IsPOST" : "NotPOST");
  for (size_t i = 0; i < data.Services.size(); ++i) {
    ctemplate::TemplateDictionary* row = dict.AddSectionDictionary("Services");
    row->SetIntValue("Index", static_cast<long>(i));
    row->SetValue("URL", View(data.Services[i].URL));
    row->SetValue("Name", View(data.Services[i].Name));
  }
  dict.SetValue("ServicesJSON", View(data.ServicesJSON));

  std::string out;
  out.reserve(4096);
  if (!ThreadCache().ExpandNoLoad(View(name), kStrip, &dict, nullptr, &out)) {
    return Fail(Error::Format("template {} could not be expanded", name));
  }
  return out;
}

platform::Result<Templates> parseTemplates(
    const std::function<platform::Result<std::vector<std::string>>()>& list,
    const std::function<platform::Result<std::string_view>(std::string_view)>& read) {
  auto names = list();
  if (!names) return Fail(Error::Format("no asset dir for templates: {}", names.error()));
  Templates set;
  for (const std::string& name : *names) {
    auto content = read("templates/" + name);
    if (!content) return Fail(Error::Format("could not read embedded template {}: {}", name, content.error()));
    CerrCapture capture;
    if (!set.cache_->StringToTemplateCache(View(name), View(*content), kStrip)) {
      return Fail(Error::Format("error parsing template {}: {}", name, capture.Text()));
    }
    // Added only after a successful parse, so a name that Render accepts is in the cache.
    set.names_.push_back(name);
  }
  set.cache_->Freeze();
  return set;
}

bool PrefersHTML(const platform::http::Request& r) {
  const std::string accept = r.header.Get("Accept");
  if (accept.empty()) return false;
  AcceptQualities q = ParseAccept(accept);
  return q.html > 0 && q.html > q.plain;
}

void WriteError(platform::http::ResponseWriter& w, const platform::http::Request& r, std::string_view message,
                int status, std::string_view prefix, const PageRenderer& render, std::string_view startURL,
                std::string_view startLabel) {
  if (render && PrefersHTML(r)) {
    PageData data;
    data.URLPrefix = prefix;
    data.ErrorStatus = platform::http::StatusText(status);
    // FillFrame takes an empty ErrorStatus for a page without an error status and would title it
    // as a sign-in page.
    if (data.ErrorStatus.empty()) data.ErrorStatus = "Error";
    data.ErrorMessage = message;
    data.StartURL = startURL;
    data.StartLabel = startLabel;
    // Nothing has been sent and no header changed yet, so a failed render can still fall through
    // to the plain-text reply.
    if (auto page = render("error.html", data)) {
      platform::http::Header& h = w.Header();
      // A length set earlier would describe another body.
      h.Del("Content-Length");
      h.Set("Content-Type", "text/html; charset=utf-8");
      h.Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(status);
      w.Write(*page);
      return;
    }
  }
  platform::http::Error(w, message, status);
}

// The pair fits the startURL and startLabel of WriteError. The service must come without a scheme,
// as one is put in front; "wiki" gives the label "Return to wiki".
std::pair<std::string, std::string> ServiceStartLink(std::string_view service) {
  return {"https://" + std::string(service), "Return to " + std::string(service)};
}

// Exits with status 1 on failure, so a caller that gets a set back can rely on it holding every
// listed template.
Templates parseEmbeddedTemplates() {
  auto set = parseTemplates([] { return AssetDir("templates"); }, [](std::string_view name) { return Asset(name); });
  if (!set) {
    platform::Log(set.error().message());
    std::exit(1);
  }
  return std::move(*set);
}

}  // namespace sso::server::pages
