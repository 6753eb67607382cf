/*
 * Checks the outgoing-message builder by parsing its bytes back with GMime and comparing the MIME
 * tree, part headers, decoded content, address lists and the envelope, and checks which drafts it
 * refuses and with which text. Parsed owns one parsed message and reads headers and addresses from
 * it, while content_type, part_bytes and shape inspect single parts or the whole tree. base()
 * gives a valid draft that each case copies and changes in one place. The last tests cover the
 * pieces the builder relies on: encoded-word splitting, HeaderWriter, the mailbox parser and the
 * media-type check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <gmime/gmime.h>

#include "core/mime/build.h"
#include "core/mime/gmime_init.h"
#include "core/mime/header_text.h"
#include "core/mime/header_writer.h"
#include "core/mime/mailbox.h"
#include "core/mime/parse.h"

namespace astel::mime {
namespace {

using namespace std::string_literals;

// Owns one GMimeMessage parsed from raw bytes and releases it in the destructor. msg stays null
// when parsing fails, so callers assert on it before use.
struct Parsed {
  GMimeMessage* msg = nullptr;
  explicit Parsed(const std::string& bytes) {
    // GMime has to be set up before any stream or parser is created.
    ensure_gmime_initialized();
    GMimeStream* s = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* p = g_mime_parser_new_with_stream(s);
    msg = g_mime_parser_construct_message(p, nullptr);
    // Once the message is built only msg is kept, so the parser and stream references are dropped
    // here.
    g_object_unref(p);
    g_object_unref(s);
  }
  ~Parsed() {
    if (msg) g_object_unref(msg);
  }
  std::string header(const char* name) const {
    const char* v = g_mime_object_get_header(GMIME_OBJECT(msg), name);
    return v ? v : "<none>";
  }
  std::string decoded(const char* name) const {
    // Runs the raw value through header decoding, so an encoded Subject compares as UTF-8 text.
    // The returned buffer is freed with g_free.
    char* v = g_mime_utils_header_decode_text(nullptr, header(name).c_str());
    std::string out = v;
    g_free(v);
    return out;
  }
  std::string addresses(GMimeAddressType type) const {
    // FALSE asks for the list unencoded, so non-ASCII display names come back as UTF-8. A null
    // result becomes an empty string.
    char* v = internet_address_list_to_string(g_mime_message_get_addresses(msg, type), nullptr, FALSE);
    std::string out = v ? v : "";
    g_free(v);
    return out;
  }
};

// Gives type and subtype only, without parameters such as charset.
std::string content_type(GMimeObject* o) {
  char* t = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(o));
  std::string s = t;
  g_free(t);
  return s;
}

// Returns a leaf part's content with its transfer encoding undone.
std::string part_bytes(GMimeObject* o) {
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(o));
  GByteArray* arr = g_byte_array_new();
  GMimeStream* s = g_mime_stream_mem_new_with_byte_array(arr);
  // With ownership off, releasing the stream leaves arr alive, so its bytes can be copied out
  // before arr is freed below.
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(s), FALSE);
  g_mime_data_wrapper_write_to_stream(w, s);
  std::string out(reinterpret_cast<char*>(arr->data), arr->len);
  g_object_unref(s);
  g_byte_array_free(arr, TRUE);
  return out;
}

// The MIME tree as text: "multipart/mixed[multipart/alternative[text/plain,text/html],image/png]".
std::string shape(GMimeObject* o) {
  std::string s = content_type(o);
  if (GMIME_IS_MULTIPART(o)) {
    s += "[";
    int n = g_mime_multipart_get_count(GMIME_MULTIPART(o));
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + shape(g_mime_multipart_get_part(GMIME_MULTIPART(o), i));
    s += "]";
  }
  return s;
}

// Valid draft with a non-ASCII subject and an LF inside the body. Each test copies it and changes
// only what it checks.
Draft base() {
  Draft d;
  d.from_email = "me@example.org";
  d.to = {"you@example.org"};
  d.subject = "Тема";
  d.body_text = "Привет\nмир";
  return d;
}

TEST(BuildMessage, BodyForms) {
  struct Case {
    std::optional<std::string> html;
    bool attachment;
    const char* shape;
  };
  // An empty HTML string builds the same tree as no HTML. An attachment wraps the body in
  // multipart/mixed, and HTML adds an alternative beside the plain text.
  const Case cases[] = {
      {std::nullopt, false, "text/plain"},
      {"", false, "text/plain"},
      {"<p>hi</p>", false, "multipart/alternative[text/plain,text/html]"},
      {std::nullopt, true, "multipart/mixed[text/plain,image/png]"},
      {"", true, "multipart/mixed[text/plain,image/png]"},
      {"<p>hi</p>", true, "multipart/mixed[multipart/alternative[text/plain,text/html],image/png]"},
  };
  for (const auto& c : cases) {
    Draft d = base();
    d.body_html = c.html;
    if (c.attachment) d.attachments.push_back({"p.png", "image/png", "\x89PNG"});
    auto m = build_message(d);
    ASSERT_TRUE(m) << m.error();
    // The first LF must sit right after a CR: for "From: x\r\n", find("\r\n") is 7 and find("\n")
    // is 8. Only the first line end is checked here.
    EXPECT_EQ(m->bytes.find("\n"), m->bytes.find("\r\n") + 1) << "CRLF line ends";
    Parsed p(m->bytes);
    ASSERT_TRUE(p.msg);
    EXPECT_EQ(shape(g_mime_message_get_mime_part(p.msg)), c.shape);
    EXPECT_EQ(p.header("MIME-Version"), "1.0");
  }
}

// Every text part states its transfer encoding, the single plain-text form with an ASCII body too.
TEST(BuildMessage, TextPartsCarryTheirTransferEncoding) {
  struct Case {
    const char* body;
    std::optional<std::string> html;
    const char* encoding;  // of the plain-text part
  } cases[] = {
      {"plain ascii", std::nullopt, "7bit"},
      {"", std::nullopt, "7bit"},
      {"Привет", std::nullopt, nullptr},  // quoted-printable or base64, as the builder chooses
      {"plain ascii", "<p>ascii</p>", "7bit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Draft d = base();
    d.body_text = c.body;
    d.body_html = c.html;
    auto m = build_message(d);
    ASSERT_TRUE(m) << m.error();
    Parsed p(m->bytes);
    GMimeObject* top = g_mime_message_get_mime_part(p.msg);
    std::vector<GMimeObject*> texts;
    // For a multipart top, the text parts are its direct children; a single part is its own text
    // part.
    if (GMIME_IS_MULTIPART(top)) {
      for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(top)); ++i)
        texts.push_back(g_mime_multipart_get_part(GMIME_MULTIPART(top), i));
    } else {
      texts.push_back(top);
    }
    for (GMimeObject* t : texts) {
      const char* cte = g_mime_object_get_header(t, "Content-Transfer-Encoding");
      ASSERT_NE(cte, nullptr) << content_type(t);
      // texts[0] is the plain-text part. When no encoding is expected, only the header's presence
      // is checked.
      if (c.encoding && t == texts[0]) EXPECT_STREQ(cte, c.encoding);
    }
    // With no HTML, the text part is the whole body, so its encoding header sits in the message
    // header block and must start a line.
    if (!c.html) EXPECT_NE(m->bytes.find("\r\nContent-Transfer-Encoding: "), std::string::npos);
  }
}

TEST(BuildMessage, TextPartsAreUtf8AndDecodeBack) {
  Draft d = base();
  d.body_html = "<p>привет</p>";
  auto m = build_message(d);
  ASSERT_TRUE(m);
  Parsed p(m->bytes);
  GMimeObject* alt = g_mime_message_get_mime_part(p.msg);
  GMimeObject* plain = g_mime_multipart_get_part(GMIME_MULTIPART(alt), 0);
  GMimeObject* html = g_mime_multipart_get_part(GMIME_MULTIPART(alt), 1);
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(plain, "charset"), "utf-8");
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(html, "charset"), "utf-8");
  // The LF in base()'s body comes back as CRLF after decoding, while the HTML text comes back
  // unchanged.
  EXPECT_EQ(part_bytes(plain), "Привет\r\nмир");
  EXPECT_EQ(part_bytes(html), "<p>привет</p>");
}

TEST(BuildMessage, HeadersAndEnvelope) {
  Draft d = base();
  d.from_name = "Иван Петров";
  d.to = {"Боб <bob@example.org>", "carol@example.org"};
  d.cc = {"\"Dave, Jr\" <dave@example.net>"};
  d.in_reply_to = "<orig@example.org>";
  d.references = "<root@example.org> <orig@example.org>";
  auto m = build_message(d);
  ASSERT_TRUE(m) << m.error();
  // The envelope sender is the bare address. Recipients list To and then Cc, as addresses only,
  // with display names dropped.
  EXPECT_EQ(m->sender, "me@example.org");
  EXPECT_EQ(m->recipients, (std::vector<std::string>{"bob@example.org", "carol@example.org", "dave@example.net"}));
  Parsed p(m->bytes);
  EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_FROM), "Иван Петров <me@example.org>");
  EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_TO), "Боб <bob@example.org>, carol@example.org");
  EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_CC), "\"Dave, Jr\" <dave@example.net>");
  EXPECT_EQ(p.decoded("Subject"), "Тема");
  EXPECT_EQ(p.header("In-Reply-To"), "<orig@example.org>");
  EXPECT_EQ(p.header("References"), "<root@example.org> <orig@example.org>");
  // The Date is written in UTC with a +0000 zone.
  EXPECT_TRUE(std::regex_match(p.header("Date"),
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0000)")))
      << p.header("Date");
  // The Message-ID is 32 lowercase hex digits at the sender's domain.
  EXPECT_TRUE(std::regex_match(p.header("Message-ID"), std::regex(R"(<[0-9a-f]{32}@example\.org>)"))) << p.header("Message-ID");
  // Header order: the user's headers first, in the fixed order.
  std::vector<size_t> at;
  // Each header is searched with its leading CRLF, so it matches only at a line start;
  // std::is_sorted then requires them in this order.
  for (const char* h : {"\r\nSubject:", "\r\nTo:", "\r\nCc:", "\r\nIn-Reply-To:", "\r\nReferences:", "\r\nDate:"}) {
    at.push_back(m->bytes.find(h));
  }
  // rfind from position 0 matches only at the start, so From must be the very first header.
  EXPECT_EQ(m->bytes.rfind("From:", 0), 0u);
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << m->bytes.substr(0, 400);
  EXPECT_EQ(m->bytes.find("\r\nCc:") != std::string::npos, true);
}

// A reply to all goes to obsolete local parts as the sender wrote them, in the headers and the envelope.
TEST(BuildMessage, ObsoleteLocalPartsAsWritten) {
  Draft d = base();
  d.to = {"taro.@mobile.example.jp", "Jane <jane..doe@example.com>"};
  d.cc = {".hanako@mobile.example.jp"};
  auto m = build_message(d);
  ASSERT_TRUE(m) << m.error();
  // Leading, trailing and doubled dots stay unchanged and unquoted, in the envelope and in the To
  // and Cc headers alike.
  EXPECT_EQ(m->recipients,
            (std::vector<std::string>{"taro.@mobile.example.jp", "jane..doe@example.com", ".hanako@mobile.example.jp"}));
  Parsed p(m->bytes);
  EXPECT_EQ(p.header("To"), "taro.@mobile.example.jp, Jane <jane..doe@example.com>");
  EXPECT_EQ(p.header("Cc"), ".hanako@mobile.example.jp");
}

TEST(BuildMessage, FromForms) {
  struct Case {
    std::optional<std::string> name;
    const char* from;
  };
  // An empty display name is treated like none and gives a bare address.
  const Case cases[] = {{std::nullopt, "me@example.org"}, {"", "me@example.org"}, {"Me", "Me <me@example.org>"}};
  for (const auto& c : cases) {
    Draft d = base();
    d.from_name = c.name;
    auto m = build_message(d);
    ASSERT_TRUE(m);
    EXPECT_EQ(Parsed(m->bytes).addresses(GMIME_ADDRESS_TYPE_FROM), c.from);
  }
  auto empty_subject = base();
  empty_subject.subject = "";
  auto m = build_message(empty_subject);
  ASSERT_TRUE(m);
  // An empty subject still writes the Subject header, with an empty value.
  EXPECT_NE(m->bytes.find("\r\nSubject: \r\n"), std::string::npos) << m->bytes.substr(0, 300);
}

TEST(BuildMessage, Refusals) {
  struct Case {
    // Captureless lambdas convert to this function pointer; each one changes a single field of a
    // valid draft.
    void (*change)(Draft&);
    const char* error;
  };
  // The s suffix makes each literal a std::string of its full length; without it the embedded NUL
  // would end the string there. Expected texts are compared exactly, including the parser's reason
  // after the colon, and only the bad recipient is named even when a good one comes first.
  const Case cases[] = {
      {[](Draft& d) { d.from_email = "nobody"; }, "Неверный адрес отправителя: Missing domain or user"},
      {[](Draft& d) { d.from_name = "Evil\r\nBcc: x@y.z"; }, "Неверный адрес отправителя: Invalid input"},
      {[](Draft& d) { d.to = {"ok@example.org", "bad@"}; }, "Неверный адрес получателя «bad@»: Missing domain or user"},
      {[](Draft& d) { d.to = {"a b@example.org"}; }, "Неверный адрес получателя «a b@example.org»: Invalid email user"},
      {[](Draft& d) { d.cc = {"Name <x@exa mple.org>"}; },
       "Неверный адрес получателя «Name <x@exa mple.org>»: Invalid email domain"},
      {[](Draft& d) { d.cc = {"Name <x@example.org"}; }, "Неверный адрес получателя «Name <x@example.org»: Unbalanced angle bracket"},
      {[](Draft& d) { d.subject = "Hi\r\nBcc: victim@example.org"; }, "Заголовок Subject содержит перевод строки"},
      {[](Draft& d) { d.in_reply_to = "<a@b>\nX: y"; }, "Заголовок In-Reply-To содержит перевод строки"},
      {[](Draft& d) { d.references = "<a@b>\rX: y"; }, "Заголовок References содержит перевод строки"},
      {[](Draft& d) { d.to.clear(); }, "missing destination address, invalid envelope"},
      // A NUL would end the field or the text at every reader: refused, never cut.
      {[](Draft& d) { d.from_name = "Me\0"s; }, "Недопустимый символ NUL в поле «Имя отправителя»"},
      {[](Draft& d) { d.from_email = "me@example.org\0"s; }, "Недопустимый символ NUL в поле «Адрес отправителя»"},
      {[](Draft& d) { d.to.push_back("a\0@b.c"s); }, "Недопустимый символ NUL в поле «Кому»"},
      {[](Draft& d) { d.cc = {"a\0@b.c"s}; }, "Недопустимый символ NUL в поле «Копия»"},
      {[](Draft& d) { d.subject = "Тема\0хвост"s; }, "Недопустимый символ NUL в поле «Тема»"},
      {[](Draft& d) { d.body_text = "Первая часть\0Вторая часть"s; }, "Недопустимый символ NUL в поле «Текст письма»"},
      {[](Draft& d) { d.body_html = "<p>a\0b</p>"s; }, "Недопустимый символ NUL в поле «Текст письма»"},
      {[](Draft& d) { d.in_reply_to = "<a@b>\0"s; }, "Недопустимый символ NUL в поле «In-Reply-To»"},
      {[](Draft& d) { d.references = "<a@b>\0"s; }, "Недопустимый символ NUL в поле «References»"},
      {[](Draft& d) { d.attachments.push_back({"a\0.txt"s, std::nullopt, "x"}); },
       "Недопустимый символ NUL в поле «Имя вложения»"},
      {[](Draft& d) { d.attachments.push_back({"a.txt", "text/plain\0"s, "x"}); },
       "Недопустимый символ NUL в поле «Тип вложения»"},
  };
  // Each case starts from base(), so the refusal comes from the one changed field alone. A NUL in
  // the HTML body is reported under the same field name as the text body.
  for (const auto& c : cases) {
    Draft d = base();
    c.change(d);
    auto m = build_message(d);
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(BuildMessage, AttachmentsRoundTripByteForByte) {
  std::string binary;
  // 31 is odd, so every 256 consecutive values of (i * 31) % 256 cover each byte value once, and
  // the 70000 bytes repeat that cycle many times.
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 31) % 256));
  struct Case {
    std::string filename;
    std::optional<std::string> mime;
    std::string content;
    const char* type;
  };
  // Type parameters stay on the part, and the mixed LF, CRLF and CR endings of the text attachment
  // come back unchanged. A missing or malformed type becomes application/octet-stream, and a long
  // Cyrillic name reads back whole.
  const std::vector<Case> cases = {
      {"данные.bin", "application/x-data", binary, "application/x-data"},
      {"a.txt", "text/plain; charset=koi8-r", "line\nbare lf\r\ncrlf\rcr\n", "text/plain"},
      {"plain", std::nullopt, "no line end", "application/octet-stream"},
      {"weird", "not a type", "", "application/octet-stream"},
      {"отчёт за очень длинный финансовый год, часть первая.pdf", "application/pdf", "%PDF", "application/pdf"},
  };
  Draft d = base();
  for (const auto& c : cases) d.attachments.push_back({c.filename, c.mime, c.content});
  auto m = build_message(d);
  ASSERT_TRUE(m) << m.error();
  Parsed p(m->bytes);
  GMimeMultipart* mixed = GMIME_MULTIPART(g_mime_message_get_mime_part(p.msg));
  // Part 0 is the body text, so attachment i sits at index i + 1.
  ASSERT_EQ(g_mime_multipart_get_count(mixed), static_cast<int>(cases.size()) + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    GMimeObject* part = g_mime_multipart_get_part(mixed, static_cast<int>(i) + 1);
    EXPECT_EQ(content_type(part), cases[i].type);
    EXPECT_STREQ(g_mime_content_disposition_get_disposition(g_mime_object_get_content_disposition(part)), "attachment");
    EXPECT_EQ(g_mime_part_get_filename(GMIME_PART(part)), cases[i].filename);
    EXPECT_EQ(part_bytes(part), cases[i].content) << cases[i].filename;
  }
  // Index 2 is the koi8-r text attachment; its charset parameter is kept from the type it was
  // given.
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(g_mime_multipart_get_part(mixed, 2), "charset"), "koi8-r");
}

// A forwarded attachment's name comes from a received message: its line breaks must not start headers.
TEST(BuildMessage, AttachmentNamesWithControlCharactersAreEncoded) {
  // The names hold CRLF, a bare LF, a bare CR, a tab, and a long Cyrillic name with an embedded
  // CRLF.
  const std::vector<std::string> names = {
      "a\r\nX-Injected: 1.txt", "line\nbreak.pdf", "cr\ronly", "tab\t.bin",
      "очень длинное имя файла с переводом строки\r\nX-Injected: yes, и ещё немного текста.txt"};
  Draft d = base();
  for (const auto& n : names) d.attachments.push_back({n, "text/plain; charset=koi8-r", "x"});
  // The last attachment carries a CRLF name with no type at all.
  d.attachments.push_back({"no\r\ntype", std::nullopt, "y"});
  auto m = build_message(d);
  ASSERT_TRUE(m) << m.error();
  // An injected header would show up as "X-Injected" right after a line break.
  EXPECT_EQ(m->bytes.find("\nX-Injected"), std::string::npos) << m->bytes;
  // Every line ends in CRLF and holds no other control byte than a folding tab.
  size_t headers_end = m->bytes.find("\r\n\r\n");
  // Every CR must be followed by LF and every LF preceded by CR; tab is the only other control
  // byte allowed.
  for (size_t i = 0; i < m->bytes.size(); ++i) {
    unsigned char c = m->bytes[i];
    if (c == '\n') EXPECT_EQ(m->bytes[i - 1], '\r') << i;
    if (c == '\r') EXPECT_EQ(m->bytes[i + 1], '\n') << i;
    if (c < 0x20 && c != '\r' && c != '\n' && c != '\t') ADD_FAILURE() << "control byte at " << i;
  }
  EXPECT_NE(headers_end, std::string::npos);
  Parsed p(m->bytes);
  GMimeMultipart* mixed = GMIME_MULTIPART(g_mime_message_get_mime_part(p.msg));
  // The count covers the body text, the five named attachments and the untyped one.
  ASSERT_EQ(g_mime_multipart_get_count(mixed), static_cast<int>(names.size()) + 2);
  for (size_t i = 0; i < names.size(); ++i) {
    GMimeObject* part = g_mime_multipart_get_part(mixed, static_cast<int>(i) + 1);
    // The name reads back as it was sent, in the disposition and in the type's name parameter.
    EXPECT_EQ(g_mime_part_get_filename(GMIME_PART(part)), names[i]);
    EXPECT_EQ(g_mime_object_get_content_type_parameter(part, "name"), names[i]);
    EXPECT_STREQ(g_mime_object_get_content_type_parameter(part, "charset"), "koi8-r");
    EXPECT_STREQ(g_mime_content_disposition_get_disposition(g_mime_object_get_content_disposition(part)), "attachment");
    EXPECT_EQ(part_bytes(part), "x");
  }
  GMimeObject* untyped = g_mime_multipart_get_part(mixed, static_cast<int>(names.size()) + 1);
  EXPECT_EQ(content_type(untyped), "application/octet-stream");
  // The untyped part falls back to application/octet-stream, and its CRLF name still reads back
  // intact.
  EXPECT_EQ(g_mime_part_get_filename(GMIME_PART(untyped)), std::string("no\r\ntype"));
}

// Concatenates n copies of s; an n of zero or less gives an empty string.
std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each word at most 75 characters (the first within its room), split between characters: every word
// decodes alone to whole characters, and together they give the text back.
TEST(EncodedWords, AtMost75CharactersSplitBetweenCharacters) {
  // first is the room for the first word, and later words get 75. Word counts: 36 + 9 × 42 = 414
  // of 420 bytes leaves 6 for word 11; 28 + 5 × 36 = 208 of 240 leaves 32 for word 7; 55 + 2 × 63
  // = 181 of 200 leaves 19 for word 4.
  struct Case {
    std::string text;
    size_t first;
    size_t words;
  } cases[] = {
      {repeated("ж", 210), 67, 11},        // 420 bytes: 42 a word, the first 36
      {repeated("😀", 60), 67, 7},         // 36 bytes (9 emoji) a word, the first 28 (7 emoji)
      {repeated("x", 200), 67, 4},         // ASCII goes as Q: 63 characters a word, the first 55
      {"ж" + repeated("x", 70), 75, 2},
      {"€€€€", 24, 2},                     // the smallest room: three characters, then one
      {"Привет", 75, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto words = encoded_words(c.text, c.first);
    EXPECT_EQ(words.size(), c.words);
    std::string joined;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_LE(words[i].size(), i == 0 ? c.first : 75u) << words[i];
      // Each word decoded alone must give whole characters and a piece of the original text.
      std::string alone = decode_header_text(words[i]);
      EXPECT_EQ(alone.find("\xEF\xBF\xBD"), std::string::npos) << words[i];  // no broken character
      EXPECT_NE(c.text.find(alone), std::string::npos) << words[i];
      // Padding only in the last base64 word: GMime's decoder stops at the first.
      if (i + 1 < words.size() && words[i].rfind("=?utf-8?B?", 0) == 0) {
        // Searching from 10 skips the "=?utf-8?B?" prefix, so a padding "=" right before the
        // closing "?=" is found.
        EXPECT_EQ(words[i].find("=?=", 10), std::string::npos) << words[i];
      }
      // Words are joined by a space, which decoding drops between adjacent encoded words, so the
      // decoded join has to equal the text.
      joined += (i ? " " : "") + words[i];
    }
    EXPECT_EQ(decode_header_text(joined), c.text);
  }
}

// Subject and names are written as they are where that reads back as typed; otherwise encoded whole.
TEST(HeaderWriter, WritesPlainWhereThatReadsBack) {
  struct Case {
    std::string field;
    std::string expected;
  } cases[] = {
      {HeaderWriter("Subject").text("Plain words").field(), "Subject: Plain words\r\n"},
      {HeaderWriter("Subject").text("").field(), "Subject: \r\n"},
      {HeaderWriter("Subject").text("a =?x?q?y?= b").field(), "Subject: =?utf-8?B?YSA9P3g/cT95Pz0gYg==?=\r\n"},
      {HeaderWriter("Subject").text("Café au lait").field(), "Subject: =?utf-8?Q?Caf=C3=A9_au_lait?=\r\n"},
      {HeaderWriter("Subject").text(repeated("word ", 20) + "end").field(),
       "Subject:" + repeated(" word", 13) + "\r\n" + repeated(" word", 7) + " end\r\n"},
      {HeaderWriter("To").mailbox("Bob Smith", "b@x.org").mailbox(std::nullopt, "c@x.org").field(),
       "To: Bob Smith <b@x.org>, c@x.org\r\n"},
      {HeaderWriter("To").mailbox("Smith, \"J\"", "b@x.org").field(), "To: \"Smith, \\\"J\\\"\" <b@x.org>\r\n"},
      {HeaderWriter("From").mailbox("=?utf-8?q?Bob?=", "b@x.org").field(),
       "From: =?utf-8?B?PT91dGYtOD9xP0JvYj89?= <b@x.org>\r\n"},
      {HeaderWriter("References").verbatim("<a@b>  <c@d>").field(), "References: <a@b>  <c@d>\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.field, c.expected);
}

// An attached message goes 7bit or 8bit as its bytes allow (8bit not for a server without 8BITMIME),
// else as application/octet-stream in base64; its name stays either way.
TEST(BuildMessage, AttachedMessageTravelsAsAMessageWhereItsBytesAllow) {
  const std::string head = "From: a@example.org\r\nSubject: Inner\r\n\r\n";
  // type and read give the part's type as sent and its bytes as read back; eight_bit is what the
  // builder reports for the whole message. LF endings become CRLF but stay 7bit. A NUL, a bare CR,
  // a line over 998 octets, or 8-bit bytes under Transfer::SevenBit all switch the part to
  // application/octet-stream in base64, and the bytes still read back unchanged.
  struct Case {
    const char* what;
    const char* mime;
    std::string content;
    Transfer transfer;
    const char* type;  // as sent
    const char* encoding;
    std::string read;  // the attachment's bytes as read back
    bool eight_bit;
  } cases[] = {
      {"ASCII", "message/rfc822", head + "text\r\n", Transfer::EightBit, "message/rfc822", "7bit", head + "text\r\n", false},
      {"upper case type", "Message/RFC822", head + "text\r\n", Transfer::EightBit, "Message/RFC822", "7bit", head + "text\r\n",
       false},
      {"LF line ends", "message/rfc822", "From: a@example.org\nSubject: Inner\n\ntext\n", Transfer::EightBit, "message/rfc822",
       "7bit", head + "text\r\n", false},
      {"8-bit body", "message/rfc822", head + "Привет\r\n", Transfer::EightBit, "message/rfc822", "8bit", head + "Привет\r\n",
       true},
      {"8-bit body, server without 8BITMIME", "message/rfc822", head + "Привет\r\n", Transfer::SevenBit,
       "application/octet-stream", "base64", head + "Привет\r\n", false},
      {"NUL", "message/rfc822", head + "a\0b\r\n"s, Transfer::EightBit, "application/octet-stream", "base64", head + "a\0b\r\n"s,
       false},
      {"bare CR", "message/rfc822", head + "a\rb\r\n", Transfer::EightBit, "application/octet-stream", "base64",
       head + "a\rb\r\n", false},
      {"line of 999 octets", "message/rfc822", head + repeated("x", 999) + "\r\n", Transfer::EightBit,
       "application/octet-stream", "base64", head + repeated("x", 999) + "\r\n", false},
      {"line of 998 octets", "message/rfc822", head + repeated("x", 998) + "\r\n", Transfer::EightBit, "message/rfc822", "7bit",
       head + repeated("x", 998) + "\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Draft d = base();
    d.attachments.push_back({"письмо.eml", std::string(c.mime), c.content});
    auto m = build_message(d, c.transfer);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->eight_bit, c.eight_bit);
    // The attachment's part headers: those after the text part's.
    std::string part = m->bytes.substr(m->bytes.find("Content-Type: ", m->bytes.find("Content-Type: text/plain") + 1));
    EXPECT_EQ(part.rfind(std::string("Content-Type: ") + c.type, 0), 0u) << part.substr(0, 300);
    // The cut falls after the CRLF ending the last header line, so each header can be searched
    // together with its CRLF.
    std::string part_head = part.substr(0, part.find("\r\n\r\n") + 2);
    EXPECT_NE(part_head.find(std::string("Content-Transfer-Encoding: ") + c.encoding + "\r\n"), std::string::npos) << part_head;
    // parse_message_step locates the attachment and its path, and attachment_part_at reads the
    // content at that path. The content must equal read whether the part went as a message or as
    // octet-stream.
    auto parsed = parse_message_step(m->bytes);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->attachments.size(), 1u);
    EXPECT_EQ(parsed->attachments[0].filename, "письмо.eml");
    auto back = attachment_part_at(m->bytes, parsed->attachment_paths.at(0));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->content, c.read);
  }
}

TEST(Mailbox, Parser) {
  struct Case {
    const char* in;
    const char* name;  // nullptr: none
    const char* address;
    const char* error;
  };
  // Error texts are compared exactly: a leading space is a user error and a trailing space a
  // domain error, while a CRLF anywhere is "Invalid input". Non-ASCII mailboxes are accepted, and
  // a quoted local part keeps its quotes.
  const Case cases[] = {
      {"a@b.c", nullptr, "a@b.c", nullptr},
      {"Bob <bob@example.org>", "Bob", "bob@example.org", nullptr},
      {"\"Smith, John\" <j.smith+tag@example.org>", "Smith, John", "j.smith+tag@example.org", nullptr},
      {"<x@localhost>", nullptr, "x@localhost", nullptr},
      {"Имя <пользователь@пример.рф>", "Имя", "пользователь@пример.рф", nullptr},
      {"\"quoted user\"@example.org", nullptr, "\"quoted user\"@example.org", nullptr},
      {"", nullptr, nullptr, "Missing domain or user"},
      {"plain", nullptr, nullptr, "Missing domain or user"},
      {"@example.org", nullptr, nullptr, "Missing domain or user"},
      {"Bob <bob@example.org", nullptr, nullptr, "Unbalanced angle bracket"},
      {"Bob bob@example.org>", nullptr, nullptr, "Unbalanced angle bracket"},
      {"Bob <bob@example.org> x", nullptr, nullptr, "Unbalanced angle bracket"},
      {" a@b.c", nullptr, nullptr, "Invalid email user"},
      // Obsolete local parts stay as written; dots alone are no local part.
      {"a..b@c.d", nullptr, "a..b@c.d", nullptr},
      {"Taro <taro.@mobile.example.jp>", "Taro", "taro.@mobile.example.jp", nullptr},
      {".hanako@mobile.example.jp", nullptr, ".hanako@mobile.example.jp", nullptr},
      {"..@c.d", nullptr, nullptr, "Invalid email user"},
      {"a@-b.c", nullptr, nullptr, "Invalid email domain"},
      {"a@b..c", nullptr, nullptr, "Invalid email domain"},
      {"a@b.c ", nullptr, nullptr, "Invalid email domain"},
      {"a@b.c\r\nBcc: x@y", nullptr, nullptr, "Invalid input"},
  };
  for (const auto& c : cases) {
    auto m = parse_mailbox(c.in);
    if (c.error) {
      ASSERT_FALSE(m) << c.in;
      EXPECT_EQ(m.error(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(m) << c.in << ": " << m.error();
    EXPECT_EQ(m->address, c.address);
    // When no name is expected, the parser must return no name at all, not an empty one.
    if (c.name) EXPECT_EQ(m->name.value_or("<none>"), c.name);
    else EXPECT_FALSE(m->name) << c.in;
  }
}

TEST(MediaType, Check) {
  // Parameters are allowed, including a quoted value that contains a space.
  for (const char* ok : {"text/plain", "application/vnd.ms-excel", "text/plain; charset=utf-8", "a/b;x=\"y z\""}) {
    EXPECT_TRUE(is_media_type(ok)) << ok;
  }
  // A type needs both halves and no space inside a token, and every parameter needs a name=value
  // form, so a trailing ";" or a CRLF fails.
  for (const char* bad : {"", "text", "text/", "/plain", "text/pl ain", "text/plain;", "text/plain; x", "a/b\r\nX: y"}) {
    EXPECT_FALSE(is_media_type(bad)) << bad;
  }
}

}  // namespace
}  // namespace astel::mime
