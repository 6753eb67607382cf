/*
 * Exercises the vCard export and import. vcard_escape backslash-escapes a value, vcard_card turns
 * a Contact into one version 3.0 card with CRLF line ends, and parse_vcards reads text back into
 * one entry per distinct address, each with the card's name and note. Round-trip cases feed
 * exported cards back into the parser to check that escapes neither double nor get lost, with line
 * breaks coming back as spaces. Malformed input, such as foreign encodings, random bytes or cards
 * without END, must give replacement characters or no entries rather than failures.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/contacts/vcard.h"

namespace astel {
namespace {

using Entries = std::vector<VcardEntry>;

// Fills only the fields a card uses (address, name and note), leaving every other Contact field at
// its default.
Contact contact(std::string email, std::optional<std::string> name = std::nullopt,
                std::optional<std::string> note = std::nullopt) {
  Contact c;
  c.email = std::move(email);
  c.name = std::move(name);
  c.note = std::move(note);
  return c;
}

// A backslash is doubled, and ";" and "," gain a backslash. Every line break form, including a
// bare CR, becomes the two characters backslash-n. An input that already reads backslash-n
// therefore gives three characters, so it will not read back as a line break.
TEST(VcardEscape, EachSpecialCharacter) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"a\\b", "a\\\\b"},
      {"Петров; Иван", "Петров\\; Иван"},
      {"a,b", "a\\,b"},
      {"one\ntwo", "one\\ntwo"},
      {"one\r\ntwo", "one\\ntwo"},  // a CR LF is one line break
      {"one\rtwo", "one\\ntwo"},    // a bare CR would end the line in every reader
      {"\\n", "\\\\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vcard_escape(c.in), c.out) << c.in;
}

// Lines come in the order BEGIN, VERSION, FN, N, EMAIL, an optional NOTE, then END. N holds the
// whole name as its first part followed by four empty parts. Without a name the address fills FN
// and N, and a non-blank note is written untrimmed.
TEST(VcardCard, ExactLines) {
  struct Case {
    Contact contact;
    const char* card;
  } cases[] = {
      {contact("anna@example.ru", "Анна"),
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Анна\r\nN:Анна;;;;\r\nEMAIL;TYPE=INTERNET:anna@example.ru\r\nEND:VCARD\r\n"},
      {contact("noname@example.ru"),
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:noname@example.ru\r\nN:noname@example.ru;;;;\r\n"
       "EMAIL;TYPE=INTERNET:noname@example.ru\r\nEND:VCARD\r\n"},
      {contact("x@y.z", "Doe, John; \\Jr", "first line\nsecond line"),
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Doe\\, John\\; \\\\Jr\r\nN:Doe\\, John\\; \\\\Jr;;;;\r\n"
       "EMAIL;TYPE=INTERNET:x@y.z\r\nNOTE:first line\\nsecond line\r\nEND:VCARD\r\n"},
      {contact("x@y.z", "X", "  \t "),  // a blank note is not written
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:X\r\nN:X;;;;\r\nEMAIL;TYPE=INTERNET:x@y.z\r\nEND:VCARD\r\n"},
      {contact("x@y.z", "X", " kept as stored "),
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:X\r\nN:X;;;;\r\nEMAIL;TYPE=INTERNET:x@y.z\r\nNOTE: kept as stored \r\nEND:VCARD\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(vcard_card(c.contact), c.card) << c.contact.email;
}

// Entries come out in the order their addresses appear. An address seen twice in one card gives
// one entry, but the same address in two cards gives two. Quoted-printable bytes or other text
// that is not UTF-8 become U+FFFD, whose UTF-8 form is EF BF BD.
TEST(ParseVcards, Cases) {
  struct Case {
    const char* what;
    std::string text;
    Entries expected;
  } cases[] = {
      {"FN wins over N", "BEGIN:VCARD\r\nN:Петров;Иван;;;\r\nFN:Ваня\r\nEMAIL:a@b.ru\r\nEND:VCARD\r\n",
       {{"a@b.ru", "Ваня", std::nullopt}}},
      {"only N: given, then family", "BEGIN:VCARD\nN:Петров;Иван;;;\nEMAIL:a@b.ru\nEND:VCARD\n",
       {{"a@b.ru", "Иван Петров", std::nullopt}}},
      {"the first N counts", "BEGIN:VCARD\nN:A;B\nN:C;D\nEMAIL:a@b.ru\nEND:VCARD\n", {{"a@b.ru", "B A", std::nullopt}}},
      {"N of semicolons only", "BEGIN:VCARD\nN:;;;;\nEMAIL:a@b.ru\nEND:VCARD\n", {{"a@b.ru", std::nullopt, std::nullopt}}},
      {"the last non-empty FN and NOTE",
       "BEGIN:VCARD\nFN:One\nFN:Two\nFN:  \nNOTE:n1\nNOTE:n2\nNOTE:\nEMAIL:a@b.ru\nEND:VCARD\n",
       {{"a@b.ru", "Two", "n2"}}},
      {"two addresses share name and note",
       "BEGIN:VCARD\nFN:N\nNOTE:x\nEMAIL:one@b.ru\nEMAIL;TYPE=WORK:two@b.ru\nEND:VCARD\n",
       {{"one@b.ru", "N", "x"}, {"two@b.ru", "N", "x"}}},
      {"one address twice in a card", "BEGIN:VCARD\nEMAIL:a@b.ru\nEMAIL: A@B.RU \nEND:VCARD\n",
       {{"a@b.ru", std::nullopt, std::nullopt}}},
      {"the same address in two cards", "BEGIN:VCARD\nEMAIL:a@b.ru\nEND:VCARD\nBEGIN:VCARD\nEMAIL:a@b.ru\nEND:VCARD\n",
       {{"a@b.ru", std::nullopt, std::nullopt}, {"a@b.ru", std::nullopt, std::nullopt}}},
      {"group prefix and lower-case parameters", "begin:vcard\nitem1.email;type=internet:ЮЛЯ@Пример.РФ\nend:vcard\n",
       {{"юля@пример.рф", std::nullopt, std::nullopt}}},
      {"quoted-printable", "BEGIN:VCARD\nEMAIL:a@b\nNOTE;ENCODING=QUOTED-PRINTABLE:=D0=9F=D1=80=D0=B8\nEND:VCARD\n",
       {{"a@b", std::nullopt, "При"}}},
      {"quoted-printable: one digit after = at the end",
       "BEGIN:VCARD\nEMAIL:a@b\nNOTE;QUOTED-PRINTABLE:ab=D\nEND:VCARD\n", {{"a@b", std::nullopt, "ab=D"}}},
      {"quoted-printable: a soft break is not joined",
       "BEGIN:VCARD\nEMAIL:a@b\nNOTE;QUOTED-PRINTABLE:ab=\ncd\nEND:VCARD\n", {{"a@b", std::nullopt, "ab="}}},
      {"quoted-printable: = before a multi-byte letter and an escape kept",
       "BEGIN:VCARD\nEMAIL:a@b\nNOTE;QUOTED-PRINTABLE:=Ж=41\\n\nEND:VCARD\n", {{"a@b", std::nullopt, "=ЖA\\n"}}},
      {"quoted-printable bytes that are not UTF-8",
       "BEGIN:VCARD\nEMAIL:a@b\nFN;QUOTED-PRINTABLE:=C8=E2x\nEND:VCARD\n", {{"a@b", "\xEF\xBF\xBD\xEF\xBF\xBDx", std::nullopt}}},
      {"folded NOTE", "BEGIN:VCARD\r\nEMAIL:a@b\r\nNOTE:first\r\n  second\r\n\tthird\r\nEND:VCARD\r\n",
       {{"a@b", std::nullopt, "first secondthird"}}},
      {"CR-only line ends", "BEGIN:VCARD\rFN:X\rEMAIL:a@b\rEND:VCARD\r", {{"a@b", "X", std::nullopt}}},
      {"LF-only line ends", "BEGIN:VCARD\nFN:X\nEMAIL:a@b\nEND:VCARD\n", {{"a@b", "X", std::nullopt}}},
      {"an address without @", "BEGIN:VCARD\nEMAIL:nobody\nEND:VCARD\n", {}},
      {"a card without END", "BEGIN:VCARD\nEMAIL:a@b\n", {}},
      {"END without BEGIN reads the lines before it", "EMAIL:a@b\nFN:Early\nEND:VCARD\n", {{"a@b", "Early", std::nullopt}}},
      {"a byte-order mark before the first BEGIN", "\xEF\xBB\xBF" "BEGIN:VCARD\r\nFN:X\r\nEMAIL:a@b\r\nEND:VCARD\r\n",
       {{"a@b", "X", std::nullopt}}},
      {"values stay between END and BEGIN; a second END yields what came since",
       "BEGIN:VCARD\nFN:First\nNOTE:n\nEMAIL:one@b\nEND:VCARD\nEMAIL:two@b\nEND:VCARD\nBEGIN:VCARD\nEMAIL:three@b\nEND:VCARD\n",
       {{"one@b", "First", "n"}, {"two@b", "First", "n"}, {"three@b", std::nullopt, std::nullopt}}},
      {"single-byte code page", "BEGIN:VCARD\nFN:\xC8\xE2\xE0\xED\nEMAIL:ivan@b.ru\nEND:VCARD\n",
       {{"ivan@b.ru", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt}}},
      {"a line without a colon and other objects are skipped",
       "BEGIN:VCARD\nnonsense\nTEL:123\nBEGIN:VCALENDAR\nEMAIL:a@b\nEND:VCARD\n", {{"a@b", std::nullopt, std::nullopt}}},
      {"empty file", "", {}},
  };
  // Folding drops exactly one leading space or tab from each continuation line. "  second"
  // therefore joins as " second" and "\tthird" as "third", giving "first secondthird".
  for (const auto& c : cases) EXPECT_EQ(parse_vcards(c.text), c.expected) << c.what;
}

// The escapes are read in one left-to-right pass: "a\\\\nb" is a doubled backslash followed by n,
// so it yields a backslash and the letter n, not a line break.
TEST(ParseVcards, EscapesReadInOnePassFromTheLeft) {
  struct Case {
    const char* value;
    const char* name;
  } cases[] = {
      {"a\\\\b", "a\\b"},      // a doubled backslash is one backslash
      {"a\\nb", "a b"},        // a line break comes back as a space
      {"a\\\\nb", "a\\nb"},    // a backslash, then the letter n
      {"a\\,b\\;c", "a,b;c"},
      {"a\\Nb", "a\\Nb"},      // any other backslash stays
      {"a\\:b", "a\\:b"},
      {"ends\\", "ends\\"},
      {"\\\\\\\\", "\\\\"},
  };
  for (const auto& c : cases) {
    auto e = parse_vcards(std::string("BEGIN:VCARD\nFN:") + c.value + "\nEMAIL:a@b\nEND:VCARD\n");
    ASSERT_EQ(e.size(), 1u) << c.value;
    EXPECT_EQ(e[0].name, c.name) << c.value;
  }
}

// After one import, line breaks in the note are spaces, and a contact without a name takes its
// address as its name because the export wrote the address into FN.
TEST(ParseVcards, RoundTripKeepsBackslashesCommasAndSemicolons) {
  std::vector<Contact> book = {
      contact("one@example.ru", "C:\\Users\\anna", "path C:\\new\\table"),
      contact("two@example.ru", "Doe, John; Jr.", "line one\nline two\r\nline three"),
      contact("three@example.ru", "\\\\server\\share,;\\n", std::nullopt),
      contact("four@example.ru", std::nullopt, "a;b,c\\"),
  };
  std::string file;
  for (const auto& c : book) file += vcard_card(c);
  Entries expected = {
      {"one@example.ru", "C:\\Users\\anna", "path C:\\new\\table"},
      {"two@example.ru", "Doe, John; Jr.", "line one line two line three"},
      {"three@example.ru", "\\\\server\\share,;\\n", std::nullopt},
      {"four@example.ru", "four@example.ru", "a;b,c\\"},
  };
  EXPECT_EQ(parse_vcards(file), expected);
  // Again through a second export: nothing doubles.
  std::string again;
  // Re-exporting the parsed entries and parsing them again must give the same expected list. An
  // escape that was doubled or lost would change the names.
  for (const auto& e : parse_vcards(file)) again += vcard_card(contact(e.email, e.name, e.note));
  EXPECT_EQ(parse_vcards(again), expected);
}

// The fixed seed makes the 10 MiB of random bytes the same on every run. The second input has the
// byte layout of a UTF-16 byte-order mark followed by "BE" in UTF-16 text.
TEST(ParseVcards, GarbageAndBinaryGiveNothing) {
  std::mt19937 rng(17);
  std::string garbage(10 * 1024 * 1024, '\0');
  for (auto& ch : garbage) ch = static_cast<char>(rng() % 256);
  EXPECT_TRUE(parse_vcards(garbage).empty());
  EXPECT_TRUE(parse_vcards(std::string("\0\0\xff\xfe\0B\0E", 8)).empty());
}

}  // namespace
}  // namespace astel
