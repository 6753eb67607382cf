// The one error type of the IMAP layer, from the socket up to the operations: ImapClientError,
// written "IMAP: {}", "TLS: {}" or "IO: {}", and the one rule that tells a broken connection
// from a failed command.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "core/net/tls_stream.h"
#include "models/error.h"

namespace astel::imap {

// An error of the IMAP client itself (the texts behind "IMAP: ").
struct ImapError {
  enum class Kind {
    Io,              // I/O failure on the connection, TLS included: detail is its text
    Bad,             // tagged BAD: detail is the server text
    No,              // tagged NO: detail is the server text
    ConnectionLost,  // "Connection Lost"
    Parse,           // "Unable to parse status response": read whole, not understood
    TooLarge,        // the same text: over the reader's bounds, so not read to its end
    Unexpected,      // "Encountered unexpected parse response"
    AuthParse,       // "Unable to parse authentication response"
    Utf8,            // "Unable to parse data as UTF-8 text"
    InvalidChar,     // detail is the character
    Append,          // "Could not append mail to mailbox"
    Unknown,         // "Unknown"
  };
  Kind kind;
  std::string detail;
};
std::string imap_error_text(const ImapError& error);

struct ImapClientError {
  enum class Variant { Imap, Tls, Io };
  Variant variant;
  ImapError imap{ImapError::Kind::Unknown, {}};  // for Imap
  std::string text;                              // for Tls and Io
  bool quiet = false;  // a listening window (IDLE's) ended between responses; the session is in step

  static ImapClientError client(ImapError::Kind kind, std::string detail = {}) {
    return {Variant::Imap, {kind, std::move(detail)}, {}};
  }
  static ImapClientError tls(std::string t) { return {Variant::Tls, {}, std::move(t)}; }
  static ImapClientError io(std::string t) { return {Variant::Io, {}, std::move(t)}; }
  bool is_no() const { return variant == Variant::Imap && imap.kind == ImapError::Kind::No; }
  bool is_bad() const { return variant == Variant::Imap && imap.kind == ImapError::Kind::Bad; }
};

// Whether the connection cannot carry another command: I/O and TLS failures (time-outs
// and cancels included), the server gone, an answer over the reader's bounds or out of step
// (another tag, a continuation out of place, an AUTHENTICATE challenge left unanswered). A tagged
// NO/BAD, an answer that was read whole but not understood, or a listening window that ended
// quietly leaves it usable.
// The session marks itself broken by this rule; callers decide on reuse by it too.
bool is_connection_failure(const ImapClientError& error);

// "IMAP: {}", "TLS: {}" or "IO: {}".
std::string imap_error_display(const ImapClientError& error);
// The AppError of kind IMAP whose text is imap_error_display.
AppError imap_app_error(const ImapClientError& error);

template <typename T>
using ImapResult = tl::expected<T, ImapClientError>;

// A failure of the network stream: the peer closing is "Connection Lost", anything else an I/O
// failure with the stream's text.
ImapClientError net_failure(const net::NetError& error);

}  // namespace astel::imap
