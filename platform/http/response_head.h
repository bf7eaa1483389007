// The header fields a client receives for a finished response: one account
// shared by the server, which writes them, and ResponseRecorder, which
// shows them to handler tests, so a test sees what the wire carries.
//
// From the header as it stood when the status was written (SentHeader):
// names that are not tokens are dropped, as are Transfer-Encoding and
// Connection (framing and the connection's fate are the server's, never
// the handler's) and Content-Length, which the server computes, except the
// one a HEAD reply without a body may announce for the GET. Then
// Content-Type, sniffed from the body when the handler set none, and
// Content-Length, for a status that allows a body. Date depends on the
// clock and is left to the server; so is Connection, which says "close"
// when the handler's own Connection field asks for it (AsksToClose) or the
// server ends the connection for reasons of its own.
// Pure functions: safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/ascii.h"
#include "platform/http/header.h"
#include "platform/http/response_writer.h"

namespace sso::platform::http {

// The Content-Type a body without one is served with: a small subset of
// the WHATWG sniffing rules (HTML, XML, PDF, common images, text, else
// "application/octet-stream").
std::string DetectContentType(std::string_view body);

// Whether the handler's Connection fields hold the token "close".
bool AsksToClose(const Header& sent);

// Calls emit(name, value) for each field the client receives for `w`, in
// order. A response with no status written counts as 200, as the server
// sends it.
template <class Emit>
void ForEachResponseField(const ResponseWriter& w, Emit&& emit) {
  const int status = w.Status() == 0 ? 200 : w.Status();
  const bool head = w.Head();
  const size_t bytes_written = w.BytesWritten();
  const bool allowed = ResponseWriter::BodyAllowed(status);
  const Header& sent = w.SentHeader();
  bool handler_length = false;
  for (const auto& [name, value] : sent.Fields()) {
    if (!IsToken(name) || ascii::EqualFold(name, "Transfer-Encoding") || ascii::EqualFold(name, "Connection")) {
      continue;
    }
    if (ascii::EqualFold(name, "Content-Length")) {
      // A HEAD reply may announce the length a GET would have.
      if (head && bytes_written == 0 && allowed) {
        emit(std::string_view(name), std::string_view(value));
        handler_length = true;
      }
      continue;
    }
    emit(std::string_view(name), std::string_view(value));
  }
  if (allowed && !w.Body().empty() && !sent.Has("Content-Type")) {
    const std::string type = DetectContentType(w.Body());
    emit(std::string_view("Content-Type"), std::string_view(type));
  }
  if (allowed && !handler_length && (!head || bytes_written > 0)) {
    const std::string length = std::to_string(head ? bytes_written : w.Body().size());
    emit(std::string_view("Content-Length"), std::string_view(length));
  }
}

}  // namespace sso::platform::http
