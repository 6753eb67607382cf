// The address book's file format: vCard 3.0 cards as the export writes them, and a tolerant reader
// that takes any vCard text (2.1, 3.0 or 4.0) and yields the addresses in it with a name and a note.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/rows.h"

namespace astel {

// One imported address: trimmed, lower case, holding "@"; the card's name and note repeated on each
// address of the card.
struct VcardEntry {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> note;
  bool operator==(const VcardEntry&) const = default;
};

// A text value for writing: backslash, ";" and "," get a backslash before them; a line break
// (CR LF, CR or LF) becomes "\n", so no value can end the line it is written on.
std::string vcard_escape(std::string_view text);

// The card of one contact, every line ended by CR LF: BEGIN, VERSION:3.0, FN, N (the whole name in
// the family field), EMAIL;TYPE=INTERNET, NOTE when the note is not blank, END. The name falls back
// to the address. No folding, however long a line is.
std::string vcard_card(const Contact& contact);

// Reads every card of any bytes (invalid UTF-8 becomes U+FFFD first); never fails, lines it does not
// understand are skipped. Escapes are read in one pass from the left: "\\" is one backslash, "\n" a
// space, "\," and "\;" their characters, any other backslash stays. Time and memory grow linearly
// with the input.
std::vector<VcardEntry> parse_vcards(std::string_view bytes);

}  // namespace astel
