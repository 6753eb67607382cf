// Our own reader of address-list headers (From, To, Cc) as the header records need them: each
// mailbox's address and raw display name, group members included and group names left out. It
// reads what GMime's list parser reads on real mail without building an address object per
// mailbox, and leaves the name's encoded words to decode_display_name. A mailbox written without
// angle brackets ("Big Bug bb@bug.com"), which GMime leaves out, has its last word holding "@" as
// the address and the words before it as the name. Words without an address before a comma and a
// named angle address after it are one mailbox ("Doe, John <john@x>"). Local parts keep the
// obsolete dots of RFC 5322 section 4.4 as written. One pass over the value, whatever its shape.
#pragma once

#include <string>
#include <string_view>

namespace astel::mime {

struct ListedMailbox {
  std::string phrase;   // the display name as written, quotes removed; empty when none
  std::string address;  // local@domain as written (a quoted local part keeps its quotes); may be empty
};

class AddressListReader {
 public:
  // The header value, unfolded or not; it must outlive the reader.
  explicit AddressListReader(std::string_view value) : s_(value) {}
  // The next mailbox; false at the end of the list.
  bool next(ListedMailbox& out);

 private:
  bool read_address(ListedMailbox& out);
  bool read_addr_spec(std::string& out);
  bool phrase_then_angle_address(size_t from);
  void skip_to_next_address();
  void skip_cfws(std::string* comment = nullptr);
  bool read_word(std::string& out, bool keep_quotes);
  bool ends_word(size_t i) const;

  std::string_view s_;
  size_t pos_ = 0;
  size_t spec_end_ = 0;
  int group_depth_ = 0;
  // A run of glued words whose end (the "@", "," or ";" after it) was found by an earlier scan.
  struct GluedRun {
    size_t end = 0;
    size_t last_text = 0;  // start of its last token that gives the name any text
  } glued_;
};

// A phrase from the reader as the name to show: encoded words decoded, white space trimmed.
std::string decode_display_name(std::string_view phrase);

}  // namespace astel::mime
