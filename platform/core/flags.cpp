/*
 * Parses options with one or two dashes into variables the caller registered, and builds the usage
 * text for them. String and Bool store each target's address and write its default at once, so the
 * targets must outlive parsing; Parse then overwrites them in argument order and keeps the words
 * after the options. ParseOrExit wraps Parse for a main function: help and version come back as
 * sentinel errors and end the process with status 0, other errors with status 2.
 */
#include "platform/core/flags.h"

#include <unistd.h>

#include <cstdlib>

namespace sso::platform {

namespace {

// Splits a help text into its argument word and the text without backquotes.
std::pair<std::string, std::string> UnquoteHelp(const std::string& help) {
  // Only the first pair counts: a help text with file in backquotes yields the word file and the
  // same text unquoted. Without a closed pair the word is string.
  auto open = help.find('`');
  if (open != std::string::npos) {
    auto close = help.find('`', open + 1);
    if (close != std::string::npos) {
      std::string word = help.substr(open + 1, close - open - 1);
      return {word, help.substr(0, open) + word + help.substr(close + 1)};
    }
  }
  return {"string", help};
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up are not negative and taken for control characters; UTF-8
  // passes through as it is, while a newline becomes \x0a.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
}  // namespace

SSO_DEFINE_ERROR(ErrHelp, "flag: help requested");
SSO_DEFINE_ERROR(ErrVersion, "flag: version requested");

std::string_view Version() { return SSO_VERSION; }

void FlagSet::Describe(std::string summary, std::string details) {
  summary_ = std::move(summary);
  details_ = std::move(details);
}

void FlagSet::String(std::string* target, const std::string& name, const std::string& default_value,
                     const std::string& help) {
  *target = default_value;
  flags_[name] = Flag{target, nullptr, default_value, help};
}

void FlagSet::Bool(bool* target, const std::string& name, bool default_value, const std::string& help) {
  *target = default_value;
  // A false default is stored empty, which makes Usage leave it out.
  flags_[name] = Flag{nullptr, target, default_value ? "true" : "", help};
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& word = args[i];
    // A lone "-" is an ordinary argument and, like any word without a dash, ends the options.
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // a lone "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Error::Format("bad flag syntax: {}", word));
    }
    ++i;
    std::string value;
    bool has_value = false;
    // Split at the first =, so -a=b=c gives a the value b=c.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto flag = flags_.find(name);
    // Looked up first, so a program that defines its own h, help or version flag gets that instead
    // of the sentinel.
    if (flag == flags_.end()) {
      if (name == "h" || name == "help") return Fail(ErrHelp);
      if (name == "version") return Fail(ErrVersion);
      return Fail(Error::Format("flag provided but not defined: -{}", name));
    }
    // A switch never takes the next word: -v false sets v to true and leaves false as the first
    // remaining argument.
    if (bool* b = flag->second.bool_target) {
      if (!has_value || value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
          value == "True") {
        *b = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        *b = false;
      } else {
        return Fail(Error::Format("invalid boolean value {} for -{}", Quote(value), name));
      }
      continue;
    }
    // The next word is taken whatever it looks like, even with a leading dash; -name= gives an
    // empty value and takes nothing.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return Fail(Error::Format("flag needs an argument: -{}", name));
    *flag->second.target = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = Parse(args);
  if (parsed) return;
  const Error& err = parsed.error();
  // Asked for: the answer goes to standard output and is no failure.
  if (err == ErrHelp || err == ErrVersion) {
    std::string out = Help();
    if (err == ErrVersion) {
      std::string_view name = program_;
      if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
      out = fmt::format("{} {}\n", name, Version());
    }
    // A write to a pipe may take only part of the text, so go on with the rest.
    for (std::string_view rest = out; !rest.empty();) {
      ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    std::exit(0);
  }
  std::string out = err.String() + "\n" + Usage();
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
  std::exit(2);
}

std::string FlagSet::Help() const {
  std::string out;
  if (!summary_.empty()) out += summary_ + (summary_.ends_with('\n') ? "\n" : "\n\n");
  out += Usage();
  out += "  -version\n    \tprint the version and exit\n";
  if (!details_.empty()) out += "\n" + details_ + (details_.ends_with('\n') ? "" : "\n");
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    auto [word, help] = UnquoteHelp(flag.help);
    const bool is_switch = flag.bool_target != nullptr;
    // The fallback word string would suggest that a switch takes an argument.
    if (is_switch && flag.help.find('`') == std::string::npos) word.clear();
    std::string line = "  -" + name;
    if (!word.empty()) line += " " + word;
    // Short entries keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!flag.default_value.empty()) {
      line += " (default " + (is_switch ? flag.default_value : Quote(flag.default_value)) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace sso::platform
