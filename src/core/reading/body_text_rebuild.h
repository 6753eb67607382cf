// Bodies cached before block and cell tags set the words of a text made from HTML apart: their
// text (when it was made from their HTML), snippet and search row are made again from the stored
// HTML, once, at start-up.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "storage/database.h"
#include "storage/messages.h"

namespace astel {

// The new text of a listed body: its HTML's text when its text was made from that HTML and the
// HTML holds block or cell tags; nothing (the text stays) otherwise. A text of the sender's own
// (a plain alternative, or a plain-only message whose HTML was made from it) is never replaced.
std::optional<std::string> retext_listed_body(const ListedBody& body);

// Works the whole list off, a batch per transaction. Returns how many bodies were gone through.
Result<std::size_t> rebuild_body_texts(Database& db);

}  // namespace astel
