/*
 * Renders HTML pages from ctemplate templates that are parsed once and then kept in memory.
 * parseEmbeddedTemplates feeds the asset functions to parseTemplates, which fills one cache,
 * freezes it and returns the finished set. Render then turns a PageData into a dictionary tree,
 * with one sub-dictionary for each use of the frame file, and expands the named template from a
 * clone of the cache that belongs to the calling thread. Two JSON helpers produce text for the
 * pages; Render calls the one for the sign request itself, while the services text comes in
 * ready-made.
 */
#include "server/pages.h"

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

#include "platform/core/log.h"
#include "server/assets.h"

namespace sso::server {
namespace {

using platform::Error;
using platform::Fail;

// The cache finds a template by name and strip mode together, so parsing and expanding must pass
// the same mode.
constexpr ctemplate::Strip kStrip = ctemplate::DO_NOT_STRIP;
constexpr std::string_view kFrame = "page.html";

std::atomic<uint64_t> next_templates_id{1};

ctemplate::TemplateString View(std::string_view s) { return ctemplate::TemplateString(s.data(), s.size()); }

// Takes over std::cerr for its lifetime: the template library reports
// parse errors only there.
class CerrCapture {
 public:
  CerrCapture() : old_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  // Runs before buffer_ is destroyed, so std::cerr is not left pointing at a dead buffer.
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;

  // The messages on one line, without the library's "ERROR: " labels.
  std::string Text() const {
    std::string text;
    std::istringstream in(buffer_.str());
    for (std::string line; std::getline(in, line);) {
      for (std::string_view label : {"ERROR: ", "Template : "}) {
        // Searching again from the start after each erase removes repeated labels too: "ERROR:
        // Template : x" becomes "x".
        for (size_t at; (at = line.find(label)) != std::string::npos;) line.erase(at, label.size());
      }
      if (line.empty()) continue;
      if (!text.empty()) text += "; ";
      text += line;
    }
    return text.empty() ? "malformed template" : text;
  }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// The values the frame reads; an included template sees only its own
// dictionary, so each part of the frame gets a copy.
void FillFrame(ctemplate::TemplateDictionary* dict, const PageData& data, std::string_view sign_request_json,
               const char* part) {
  dict->SetFilename(View(kFrame));
  // The parts all come from the same file, so this section is what tells them apart.
  dict->ShowSection(part);
  dict->SetValue("URLPrefix", View(data.URLPrefix));
  if (data.U2FSignRequest) {
    dict->ShowSection("U2FSignRequest");
    dict->SetValue("U2FSignRequestJSON", View(sign_request_json));
  }
  if (data.IncludeLogoutScripts) dict->ShowSection("IncludeLogoutScripts");
  // The title tells a screen reader's user at once that the page reports a
  // failure.
  if (data.Error || data.Expired) dict->ShowSection("Error");
}

}  // namespace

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

// The id comes from a shared atomic counter, so sets built on different threads still get
// different ids. A default move takes the id along with the cache, and clones made earlier still
// match.
Templates::Templates() : cache_(std::make_unique<ctemplate::TemplateCache>()), id_(next_templates_id++) {}
Templates::Templates(Templates&&) noexcept = default;
Templates& Templates::operator=(Templates&&) noexcept = default;
Templates::~Templates() = default;

const ctemplate::TemplateCache& Templates::ThreadCache() const {
  // Keyed by id, not address: a later set may reuse a freed one's address.
  thread_local std::unordered_map<uint64_t, std::unique_ptr<ctemplate::TemplateCache>> clones;
  // operator[] adds a null entry on the thread's first use of this set; the clone made then serves
  // its later renders without touching cache_.
  auto& clone = clones[id_];
  if (!clone) {
    clone.reset(cache_->Clone());
    clone->Freeze();
  }
  return *clone;
}

platform::Result<std::string> Templates::Render(std::string_view name, const PageData& data) const {
  // Only names that parseTemplates stored can pass, so an unknown name gets its own error before
  // any dictionary is built.
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
    return Fail(Error::Format("template {} is not defined", name));
  }
  std::string sign_request_json;
  if (data.U2FSignRequest) sign_request_json = SignRequestJSON(*data.U2FSignRequest);

  ctemplate::TemplateDictionary dict("page");
  FillFrame(dict.AddIncludeDictionary("HEADER"), data, sign_request_json, "HEADER");
  FillFrame(dict.AddIncludeDictionary("FOOTER"), data, sign_request_json, "FOOTER");
  ctemplate::TemplateDictionary* restart = dict.AddIncludeDictionary("RESTART");
  FillFrame(restart, data, sign_request_json, "RESTART");
  // FillFrame does not set these, and the include cannot read them from the page's dictionary.
  restart->SetValue("CSRFField", View(data.CSRFField));
  if (!data.Target.empty()) {
    restart->ShowSection("HasTarget");
    restart->SetValue("Target", View(data.Target));
  }
  dict.SetValue("URLPrefix", View(data.URLPrefix));
  dict.SetValue("CSRFField", View(data.CSRFField));
  // Templates have no else, so each outcome needs a section of its own, and exactly one of the two
  // is shown.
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
  if (data.Error || data.Expired) dict.ShowSection("Invalid");
  dict.ShowSection(data.IsPOST ? "IsPOST" : "NotPOST");
  for (size_t i = 0; i < data.Services.size(); ++i) {
    ctemplate::TemplateDictionary* row = dict.AddSectionDictionary("Services");
    row->SetIntValue("Index", static_cast<long>(i));
    row->SetValue("URL", View(data.Services[i].URL));
    row->SetValue("Name", View(data.Services[i].Name));
  }
  // Not built from data.Services here: the caller must supply text that agrees with the rows
  // above.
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
    // Made anew for each template, so an error message holds only this template's complaints and
    // std::cerr is back before the next read.
    CerrCapture capture;
    if (!set.cache_->StringToTemplateCache(View(name), View(*content), kStrip)) {
      return Fail(Error::Format("error parsing template {}: {}", name, capture.Text()));
    }
    set.names_.push_back(name);
  }
  // Freezing comes last because a frozen cache takes no more templates.
  set.cache_->Freeze();
  return set;
}

Templates parseEmbeddedTemplates() {
  auto set = parseTemplates([] { return AssetDir("templates"); },
                            [](std::string_view name) { return Asset(name); });
  if (!set) {
    platform::Log(set.error().message());
    std::exit(1);
  }
  // set is a Result, so its content is not moved implicitly; without std::move this would ask for
  // a copy.
  return std::move(*set);
}

}  // namespace sso::server
