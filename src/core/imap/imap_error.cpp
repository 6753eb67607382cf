/*
 * Turns IMAP layer errors into their display texts and applies the rule that separates a broken
 * connection from a failed command. The session consults is_connection_failure to mark itself
 * broken, and net_failure maps stream errors into the same error type.
 */
#include "core/imap/imap_error.h"

namespace astel::imap {

std::string imap_error_text(const ImapError& e) {
  switch (e.kind) {
    case ImapError::Kind::Io: return e.detail;
    case ImapError::Kind::Bad: return "Bad Response: " + e.detail;
    case ImapError::Kind::No: return "No Response: " + e.detail;
    case ImapError::Kind::ConnectionLost: return "Connection Lost";
    case ImapError::Kind::Parse:
    // TooLarge shares Parse's text; only is_connection_failure tells them apart, since an
    // oversized answer was not read to its end.
    case ImapError::Kind::TooLarge: return "Unable to parse status response";
    case ImapError::Kind::Unexpected: return "Encountered unexpected parse response";
    case ImapError::Kind::AuthParse: return "Unable to parse authentication response";
    case ImapError::Kind::Utf8: return "Unable to parse data as UTF-8 text";
    case ImapError::Kind::InvalidChar: return "Invalid character in input: " + e.detail;
    case ImapError::Kind::Append: return "Could not append mail to mailbox";
    case ImapError::Kind::Unknown: break;
  }
  return "Unknown";
}

bool is_connection_failure(const ImapClientError& e) {
  // Checked first, so a quiet end of a listening window leaves the session usable even when its
  // kind is Io.
  if (e.quiet) return false;
  // Every Tls and Io variant error counts as a connection failure.
  if (e.variant != ImapClientError::Variant::Imap) return true;
  switch (e.imap.kind) {
    case ImapError::Kind::Io:
    case ImapError::Kind::ConnectionLost:
    case ImapError::Kind::TooLarge:
    case ImapError::Kind::Unexpected:
    case ImapError::Kind::AuthParse:
      return true;
    default:
      return false;
  }
}

std::string imap_error_display(const ImapClientError& e) {
  switch (e.variant) {
    case ImapClientError::Variant::Imap: return "IMAP: " + imap_error_text(e.imap);
    case ImapClientError::Variant::Tls: return "TLS: " + e.text;
    case ImapClientError::Variant::Io: break;
  }
  return "IO: " + e.text;
}

AppError imap_app_error(const ImapClientError& e) { return AppError::imap(imap_error_display(e)); }

ImapClientError net_failure(const net::NetError& e) {
  // A peer close carries no detail; every other stream error keeps its text.
  if (e.kind == net::NetError::Kind::Closed) return ImapClientError::client(ImapError::Kind::ConnectionLost);
  return ImapClientError::client(ImapError::Kind::Io, e.text);
}

}  // namespace astel::imap
