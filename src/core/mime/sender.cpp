/*
 * Reads the first mailbox of a From value; with none, both fields stay absent, and a blank decoded
 * name stays absent too.
 */
#include "core/mime/sender.h"

#include "core/mime/address_list.h"
#include "util/utf8.h"

namespace astel::mime {

Sender sender_of(std::string_view from_value) {
  Sender sender;
  AddressListReader reader(from_value);
  ListedMailbox first;
  if (!reader.next(first)) return sender;
  if (std::string name = decode_display_name(first.phrase); !name.empty()) sender.name = std::move(name);
  if (!first.address.empty()) sender.address = to_shown_text(first.address);
  return sender;
}

}  // namespace astel::mime
