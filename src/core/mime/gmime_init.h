// GMime must be set up once per process before any parse or build.
#pragma once

namespace astel::mime {

// Idempotent and thread-safe. Also sets the fallback charsets (utf-8, then windows-1251)
// so unlabelled 8-bit headers in Russian mail decode.
void ensure_gmime_initialized();

}  // namespace astel::mime
