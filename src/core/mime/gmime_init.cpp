/*
 * Runs GMime's process-wide setup exactly once via std::call_once, then gives the default parser
 * options utf-8 and windows-1251 as fallback charsets.
 */
#include "core/mime/gmime_init.h"

#include <mutex>

#include <gmime/gmime.h>

namespace astel::mime {

void ensure_gmime_initialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    static const char* fallback[] = {"utf-8", "windows-1251", nullptr};
    GMimeParserOptions* options = g_mime_parser_options_get_default();
    g_mime_parser_options_set_fallback_charsets(options, fallback);
  });
}

}  // namespace astel::mime
