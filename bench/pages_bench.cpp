// Page rendering: the password page as the login flow renders it on every
// first visit, and the heavier U2F and logout pages for comparison.
#include <benchmark/benchmark.h>

#include "server/pages/pages.h"

namespace {

using sso::server::pages::PageData;

// Each benchmark fills a PageData once, outside the timed loop, and passes it to Render, which
// renders the named template from one shared set in every iteration. The set is parsed on the
// first call of Set and then reused; C++ runs a static local's initializer once even when the
// threads of the four-thread run arrive together. The set is never deleted, so no destructor runs
// at exit.
const sso::server::pages::Templates& Set() {
  static const auto* set = new sso::server::pages::Templates(sso::server::pages::parseEmbeddedTemplates());
  return *set;
}

PageData Base() {
  PageData d;
  d.URLPrefix = "/sso";
  d.CSRFField = R"(<input type="hidden" name="csrf_token" value="aGVsbG8td29ybGQtdGhpcy1pcy1hLW1hc2tlZC10b2tlbg">)";
  return d;
}

void Render(benchmark::State& state, const char* name, const PageData& data) {
  // Parses the templates before the loop, so that the first iteration does not pay for it.
  Set();
  size_t bytes = 0;
  for (auto _ : state) {
    auto page = Set().Render(name, data);
    if (!page) {
      state.SkipWithError(page.error().String().c_str());
      return;
    }
    bytes = page->size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

void BM_RenderPasswordPage(benchmark::State& state) { Render(state, "login_password.html", Base()); }
BENCHMARK(BM_RenderPasswordPage);
BENCHMARK(BM_RenderPasswordPage)->Threads(4);

void BM_RenderPasswordPageAfterFailure(benchmark::State& state) {
  PageData d = Base();
  d.Error = true;
  d.Username = "alice";
  Render(state, "login_password.html", d);
}
BENCHMARK(BM_RenderPasswordPageAfterFailure);

void BM_RenderU2FPage(benchmark::State& state) {
  PageData d = Base();
  d.U2FSignRequest = sso::auth::u2f::SignRequest{
      "https://login.example.com",
      "c2FtcGxlLWNoYWxsZW5nZS0zMi1ieXRlcy1sb25nLXh4",
      {{"U2F_V2", "a2V5LWhhbmRsZS1vZi1zaXh0eS1mb3VyLWJ5dGVzLWxvbmctZm9yLWEtcmVhbC1rZXk", "https://login.example.com"}}};
  Render(state, "login_u2f.html", d);
}
BENCHMARK(BM_RenderU2FPage);

void BM_RenderLogoutProgress(benchmark::State& state) {
  PageData d = Base();
  d.IsPOST = true;
  d.IncludeLogoutScripts = true;
  for (int i = 0; i < 5; ++i) {
    std::string name = "service" + std::to_string(i) + ".example.com/";
    d.Services.push_back({"https://" + name + "sso_logout", name});
  }
  // Has to follow the loop, since it is built from the filled list.
  d.ServicesJSON = sso::server::pages::ServicesJSONText(d.Services);
  Render(state, "logout.html", d);
}
BENCHMARK(BM_RenderLogoutProgress);

}  // namespace

BENCHMARK_MAIN();
