/*
 * Answers two questions about a response: whether its Connection fields ask for a close, and which
 * Content-Type suits the start of its body. Sniffing runs from specific to general, markup first,
 * then file signatures, then a scan for binary bytes, so whatever matches nothing, an empty body
 * included, is plain text.
 */
#include "platform/http/response_head.h"

#include <array>

namespace sso::platform::http {

namespace {

bool IsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

bool AsksToClose(const Header& sent) {
  for (const auto& [name, value] : sent.Fields()) {
    if (!ascii::EqualFold(name, "Connection")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      // Without a comma, substr takes the whole rest, so the last token is checked too:
      // "keep-alive, Close" matches on its second.
      if (ascii::EqualFold(ascii::TrimOWS(rest.substr(0, comma)), "close")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string DetectContentType(std::string_view body) {
  std::string_view data = body.substr(0, 512);
  size_t first = 0;
  while (first < data.size() && IsWhitespace(static_cast<unsigned char>(data[first]))) ++first;
  // Markup may follow whitespace, but signatures are matched against `data` from its first byte: "
  // %PDF-" is plain text.
  std::string_view text = data.substr(first);

  static constexpr std::array<std::string_view, 17> kHtmlTags = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view tag : kHtmlTags) {
    // A space or ">" must end the tag, so "<abbr>" doesn't pass for "<A". The size test keeps the
    // index in range.
    if (ascii::HasPrefixFold(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (data.starts_with(std::string_view("\x1F\x8B\x08", 3))) return "application/x-gzip";
  for (unsigned char c : data) {
    // Binary data bytes, as the sniffing rules define them.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace sso::platform::http
