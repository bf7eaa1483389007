// A browser user-agent parser over uap-core's browser and operating-system
// expressions, matched with RE2. Within each group the first matching
// expression wins, as uap-core defines; one RE2::Set per group finds the
// candidates in a single pass, so a parse costs one set match and a
// capture match or two instead of a walk over hundreds of expressions.
// Building a parser compiles only the two sets (over the expressions with
// their bounded repetitions opened, which compiles about ten times
// faster); each expression is compiled the first time it is a candidate.
// Matching is on bytes (Latin-1): a header is ASCII.
//
// The agent text comes from outside: only its first kMaxUserAgentLength
// bytes are looked at, and no input makes a parse fail. Parsers are
// thread-safe and immutable apart from their cache of recent agents and
// their expressions' one-time compilation.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace sso::platform::useragent {

// Bytes of an agent that take part in parsing; the rest is ignored (real
// agents stay well below this, and RE2's cost grows with the text).
inline constexpr size_t kMaxUserAgentLength = 512;

struct Agent {
  // The browser family without version ("Chrome", "Mobile Safari"), or
  // "Other" when no expression matches.
  std::string browser;
  // The operating-system family without version ("Windows", "Mac OS X",
  // "Android", "iOS"), or "Other". Versions are left out so the text of a
  // device stays the same across updates.
  std::string os;
  // Mobile when the agent contains "Mobi" (the marker browsers on phones
  // add, Opera Mobi included), or the OS is a phone OS without that
  // marker ("Windows Phone", "Symbian OS", "BlackBerry OS"), or the
  // browser is "Opera Mini". Tablets that do not send "Mobi" are not mobile.
  bool mobile = false;

  bool operator==(const Agent&) const = default;
};

// The mobile rule above, on an agent text and its parsed families.
bool IsMobile(std::string_view user_agent, std::string_view browser, std::string_view os);

struct ParserOptions {
  // Number of recent agents whose results are kept (0: no cache).
  size_t cache_size = 4096;
  // Find candidates with the per-group RE2::Set (false: try every
  // expression in order; for tests and benchmarks that compare the two).
  bool prefilter = true;
};

class Parser {
 public:
  // A parser over a document in uap-core's format ("user_agent_parsers"
  // and "os_parsers" lists of {regex, regex_flag, family_replacement,
  // os_replacement}). An entry that cannot be used (no regex, an
  // expression RE2 refuses) is skipped and named in Skipped(). Fails only
  // when the document is not YAML of that shape.
  [[nodiscard]] static Result<std::unique_ptr<Parser>> FromYAML(std::string_view yaml, ParserOptions options = {});
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Agent Parse(std::string_view user_agent) const;

  // One line per skipped entry: "os_parsers[12]: <reason>".
  const std::vector<std::string>& Skipped() const;
  // Expressions in use, per group.
  size_t BrowserExpressions() const;
  size_t OSExpressions() const;

 private:
  struct Impl;
  explicit Parser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The parser over the uap-core data embedded at build time, built on first
// use (about 35 ms, most of it reading the YAML); callers that come while
// it is being built wait for that build. Should the embedded data ever
// fail to load, the failure is logged once and every agent parses as
// "Other".
const Parser& DefaultParser();

// The embedded uap-core document, for tests and benchmarks that build
// parsers with other options.
std::string_view EmbeddedData();

// DefaultParser().Parse(user_agent).
Agent Parse(std::string_view user_agent);

}  // namespace sso::platform::useragent
