#include "platform/useragent/useragent.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <yaml-cpp/yaml.h>

#include "platform/core/log.h"

namespace sso::platform::useragent {

namespace internal {
extern const unsigned char kRegexesYAML[];
extern const size_t kRegexesYAMLSize;
}  // namespace internal

namespace {

constexpr std::string_view kOther = "Other";
// Capture groups a replacement can name ($1..$9), plus the whole match.
constexpr int kMaxSubmatches = 10;
// Memory for each group's set. The browser and OS sets need a few MiB;
// the margin keeps a future uap-core release from failing to compile.
constexpr int64_t kSetMaxMem = int64_t{64} << 20;

// Both the sets and the expressions match bytes: a header is ASCII (RFC
// 9110 leaves other bytes opaque), and UTF-8 decoding would only make the
// programs larger.
RE2::Options MatchOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// One expression, compiled on first use: a parse tries only the few
// candidates its group's set names, so most expressions are never
// compiled at all, and building a parser stays cheap.
class Expression {
 public:
  Expression(std::string pattern, std::optional<std::string> replacement)
      : pattern_(std::move(pattern)), replacement(std::move(replacement)) {}

  // Null when RE2 cannot compile the expression within its memory bound.
  const RE2* Regex() const {
    std::call_once(compiled_, [this] {
      auto re = std::make_unique<RE2>(pattern_, MatchOptions());
      if (re->ok()) re_ = std::move(re);
    });
    return re_.get();
  }

 private:
  std::string pattern_;
  mutable std::once_flag compiled_;
  mutable std::unique_ptr<RE2> re_;  // set once, under compiled_

 public:
  const std::optional<std::string> replacement;
};

// One group of expressions in document order, and the set over them.
struct Group {
  std::vector<std::unique_ptr<Expression>> expressions;
  std::unique_ptr<RE2::Set> set;  // null when it did not compile
};

// The text of `pattern` with every bounded repetition {m,n} opened to
// {m,}, for the prefilter sets. What the opened pattern matches is a
// superset of what the pattern does, so a set over opened patterns still
// names every candidate (each is then tried as written); and uap-core's
// many ".{0,200}" would otherwise repeat their atom hundreds of times in
// the set's program, making it about ten times slower to compile.
std::string OpenRepetitions(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out += c;
      out += pattern[++i];
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" first in a class (after any "^") is a member, not its end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == '{') {
      size_t j = i + 1;
      const size_t min_start = j;
      while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) ++j;
      if (j > min_start && j < pattern.size() && pattern[j] == ',') {
        const size_t max_start = ++j;
        while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) ++j;
        if (j > max_start && j < pattern.size() && pattern[j] == '}') {
          out.append(pattern.substr(i, max_start - i));  // "{m,"
          out += '}';
          i = j;
          continue;
        }
      }
    }
    out += c;
  }
  return out;
}

// `replacement` with $1..$9 replaced by the captures (an absent capture
// is empty), or capture 1 when there is no replacement; trimmed.
std::string Substitute(const std::optional<std::string>& replacement,
                       const std::array<re2::StringPiece, kMaxSubmatches>& groups) {
  std::string out;
  if (!replacement) {
    out.assign(groups[1].data(), groups[1].size());
  } else {
    const std::string& r = *replacement;
    out.reserve(r.size());
    for (size_t i = 0; i < r.size(); ++i) {
      if (r[i] == '$' && i + 1 < r.size() && r[i + 1] >= '1' && r[i + 1] <= '9') {
        const re2::StringPiece& g = groups[r[i + 1] - '0'];
        out.append(g.data(), g.size());
        ++i;
      } else {
        out.push_back(r[i]);
      }
    }
  }
  const auto not_space = [](unsigned char c) { return c != ' ' && c != '\t'; };
  out.erase(out.begin(), std::find_if(out.begin(), out.end(), not_space));
  out.erase(std::find_if(out.rbegin(), out.rend(), not_space).base(), out.end());
  return out;
}

// Matches `e` against `text`; on success fills `groups`.
bool MatchOne(const Expression& e, std::string_view text, std::array<re2::StringPiece, kMaxSubmatches>& groups) {
  const RE2* re = e.Regex();
  if (re == nullptr) return false;
  const int n = std::min(re->NumberOfCapturingGroups() + 1, kMaxSubmatches);
  groups.fill(re2::StringPiece());
  return re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, groups.data(), n);
}

// The family given by the first matching expression of `group`, or "Other".
std::string FirstMatch(const Group& group, std::string_view text, bool prefilter) {
  std::array<re2::StringPiece, kMaxSubmatches> groups;
  const auto family = [&](const Expression& e) {
    std::string f = Substitute(e.replacement, groups);
    return f.empty() ? std::string(kOther) : f;
  };
  if (prefilter && group.set) {
    std::vector<int> candidates;
    RE2::Set::ErrorInfo info;
    const bool any = group.set->Match(re2::StringPiece(text.data(), text.size()), &candidates, &info);
    if (any || info.kind == RE2::Set::kNoError) {
      std::sort(candidates.begin(), candidates.end());
      for (int i : candidates) {
        const Expression& e = *group.expressions[static_cast<size_t>(i)];
        if (MatchOne(e, text, groups)) return family(e);
      }
      return std::string(kOther);
    }
    // The set ran out of memory on this text: walk the list instead.
  }
  for (const auto& e : group.expressions) {
    if (MatchOne(*e, text, groups)) return family(*e);
  }
  return std::string(kOther);
}

// A bounded map of recent agents to results, split into shards so that
// parallel requests rarely wait on one another; each shard evicts its
// least recently used entry.
class Cache {
 public:
  explicit Cache(size_t capacity) { per_shard_ = capacity == 0 ? 0 : (capacity + kShards - 1) / kShards; }

  bool enabled() const { return per_shard_ != 0; }

  std::optional<Agent> Get(std::string_view key) {
    Shard& s = ShardFor(key);
    std::lock_guard lock(s.mu);
    auto it = s.index.find(key);
    if (it == s.index.end()) return std::nullopt;
    s.entries.splice(s.entries.begin(), s.entries, it->second);
    return it->second->second;
  }

  void Put(std::string_view key, const Agent& agent) {
    Shard& s = ShardFor(key);
    std::lock_guard lock(s.mu);
    if (s.index.contains(key)) return;
    if (s.entries.size() >= per_shard_) {
      s.index.erase(std::string_view(s.entries.back().first));
      s.entries.pop_back();
    }
    s.entries.emplace_front(std::string(key), agent);
    s.index.emplace(std::string_view(s.entries.front().first), s.entries.begin());
  }

 private:
  static constexpr size_t kShards = 16;
  using Entries = std::list<std::pair<std::string, Agent>>;
  struct Shard {
    std::mutex mu;
    Entries entries;  // most recent first; GUARDED_BY(mu)
    // Keys view the strings held in `entries`. GUARDED_BY(mu)
    std::unordered_map<std::string_view, Entries::iterator> index;
  };

  Shard& ShardFor(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % kShards]; }

  size_t per_shard_;
  std::array<Shard, kShards> shards_;
};

// Reads one list of the document into `group`; unusable entries go to
// `skipped`. The set parses every expression (with the options the
// expression itself is compiled with later), so an entry RE2 refuses is
// found here. Without `compile_set` the set only checks the entries, and
// each expression is compiled now, as the walk would need them all.
void LoadGroup(const YAML::Node& list, const char* name, const char* replacement_key, bool compile_set, Group& group,
               std::vector<std::string>& skipped) {
  if (!list || !list.IsSequence()) {
    skipped.push_back(fmt::format("{}: missing or not a list", name));
    return;
  }
  RE2::Options set_options = MatchOptions();
  set_options.set_max_mem(kSetMaxMem);
  auto set = std::make_unique<RE2::Set>(set_options, RE2::UNANCHORED);
  for (size_t i = 0; i < list.size(); ++i) {
    const YAML::Node entry = list[i];
    const auto skip = [&](std::string_view reason) { skipped.push_back(fmt::format("{}[{}]: {}", name, i, reason)); };
    if (!entry.IsMap() || !entry["regex"] || !entry["regex"].IsScalar()) {
      skip("no regex");
      continue;
    }
    std::string pattern = entry["regex"].Scalar();
    if (const YAML::Node flag = entry["regex_flag"]; flag && flag.IsScalar() && flag.Scalar() == "i") {
      pattern = "(?i)" + pattern;
    }
    std::optional<std::string> replacement;
    if (const YAML::Node r = entry[replacement_key]; r && r.IsScalar()) replacement = r.Scalar();
    // The pattern as written is checked first, so its own errors are the
    // ones reported.
    std::string error;
    if (RE2::Set check(set_options, RE2::UNANCHORED); check.Add(pattern, &error) < 0) {
      skip(error);
      continue;
    }
    std::string set_error;
    if (set->Add(OpenRepetitions(pattern), &set_error) < 0) {
      skip(set_error);
      continue;
    }
    // Set indexes count only the added expressions, as does this list.
    group.expressions.push_back(std::make_unique<Expression>(std::move(pattern), std::move(replacement)));
    if (!compile_set) (void)group.expressions.back()->Regex();
  }
  if (!compile_set) return;
  if (set->Compile()) {
    group.set = std::move(set);
  } else {
    // Matching stays correct without the set, only slower.
    skipped.push_back(fmt::format("{}: the expression set did not compile; matching one by one", name));
  }
}

}  // namespace

struct Parser::Impl {
  explicit Impl(ParserOptions o) : options(o), cache(o.cache_size) {}

  ParserOptions options;
  Group browsers;
  Group systems;
  std::vector<std::string> skipped;
  mutable Cache cache;
};

Parser::Parser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Parser::~Parser() = default;

Result<std::unique_ptr<Parser>> Parser::FromYAML(std::string_view yaml, ParserOptions options) {
  auto impl = std::make_unique<Impl>(options);
  try {
    const YAML::Node doc = YAML::Load(std::string(yaml));
    if (!doc.IsMap()) return Fail(Error::New("user-agent data: not a map"));
    LoadGroup(doc["user_agent_parsers"], "user_agent_parsers", "family_replacement", options.prefilter, impl->browsers,
              impl->skipped);
    LoadGroup(doc["os_parsers"], "os_parsers", "os_replacement", options.prefilter, impl->systems, impl->skipped);
  } catch (const std::exception& e) {
    return Fail(Error::Format("user-agent data: {}", e.what()));
  }
  return std::unique_ptr<Parser>(new Parser(std::move(impl)));
}

Agent Parser::Parse(std::string_view user_agent) const {
  const std::string_view text = user_agent.substr(0, kMaxUserAgentLength);
  Cache& cache = impl_->cache;
  if (cache.enabled()) {
    if (std::optional<Agent> hit = cache.Get(text)) return *std::move(hit);
  }
  Agent a;
  a.browser = FirstMatch(impl_->browsers, text, impl_->options.prefilter);
  a.os = FirstMatch(impl_->systems, text, impl_->options.prefilter);
  a.mobile = IsMobile(text, a.browser, a.os);
  if (cache.enabled()) cache.Put(text, a);
  return a;
}

const std::vector<std::string>& Parser::Skipped() const { return impl_->skipped; }
size_t Parser::BrowserExpressions() const { return impl_->browsers.expressions.size(); }
size_t Parser::OSExpressions() const { return impl_->systems.expressions.size(); }

bool IsMobile(std::string_view user_agent, std::string_view browser, std::string_view os) {
  return user_agent.find("Mobi") != std::string_view::npos || os == "Windows Phone" || os == "Symbian OS" ||
         os == "BlackBerry OS" || browser == "Opera Mini";
}

std::string_view EmbeddedData() {
  return std::string_view(reinterpret_cast<const char*>(internal::kRegexesYAML), internal::kRegexesYAMLSize);
}

const Parser& DefaultParser() {
  static const Parser* const parser = [] {
    Result<std::unique_ptr<Parser>> p = Parser::FromYAML(EmbeddedData());
    if (!p) {
      Logf("user-agent parser disabled: {}", p.error());
      p = Parser::FromYAML("{user_agent_parsers: [], os_parsers: []}");
    }
    return p.value().release();
  }();
  return *parser;
}

Agent Parse(std::string_view user_agent) { return DefaultParser().Parse(user_agent); }

}  // namespace sso::platform::useragent
