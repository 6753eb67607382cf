// Parse + sanitise throughput over generated messages (plain, HTML newsletters of 50-500 KB,
// attachments), beside Python's email package parsing the same messages in the same run; then
// sanitising alone of a 1 MiB newsletter beside 1 MiB of the shapes that make the depth estimate
// and the tree deep (nested formatting tags, start tags nesting inside svg); the shapes that made
// gumbo's stack grow beside flat markup of the same size at 256 KiB and 1 MiB; the output of shapes
// that reopen formatting in every block; inline images named in every paragraph.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/html/inline_images.h"
#include "core/html/sanitize.h"
#include "core/mime/parse.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace {

// One seeded generator shared by every builder below, so the data is the same on every run. Each
// call continues the sequence, though, so reordering calls, for instance the newsletter built in
// sanitize_shapes after make_corpus, changes its content.
std::mt19937 rng(42);

// Picks each word with rng() % 16 and ends every 12th word with a newline instead of a space; n =
// 24 gives two lines. Some vocabulary entries are multibyte UTF-8, which gives qp_lines bytes to
// escape.
std::string words(size_t n) {
  static const char* vocab[] = {"письмо", "hello", "newsletter", "offer", "встреча", "project", "update", "the",
                                "and", "скидка", "report", "meeting", "today", "tomorrow", "link", "price"};
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += vocab[rng() % 16];
    out += (i % 12 == 11) ? "\n" : " ";
  }
  return out;
}

// Bytes >= 0x80 and '=' become three-character =XX pieces; a newline becomes CRLF and resets the
// column. A soft break "=\r\n" goes before any piece that would pass column 75: at column 74, a
// piece "=D0" would reach 77, so the break comes first.
std::string qp_lines(const std::string& text) {
  // Soft-wrapped like a mailer would, non-ASCII as =XX.
  std::string out;
  size_t col = 0;
  for (unsigned char c : text) {
    std::string piece;
    if (c == '\n') {
      out += "\r\n";
      col = 0;
      continue;
    }
    if (c >= 0x80 || c == '=') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "=%02X", c);
      piece = buf;
    } else {
      piece = std::string(1, static_cast<char>(c));
    }
    if (col + piece.size() > 75) {
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  }
  return out;
}

// Appends whole table blocks until the size reaches target, so the result overshoots by up to one
// block. The random numbers in each link and image URL keep blocks from being identical.
std::string newsletter_html(size_t target) {
  std::string html = "<!DOCTYPE html><html><head><meta charset=utf-8><title>News</title><style>td{color:red}</style></head><body>";
  html += "<!--[if mso]><table><tr><td><![endif]-->";
  while (html.size() < target) {
    html += "<table width=\"600\" cellpadding=\"0\" style=\"border:0\"><tr><td class=\"c\" style=\"padding:8px\">";
    html += "<h2 style=\"font-size:18px\">" + words(6) + "</h2><p style=\"margin:0\">" + words(60) +
            " <a href=\"https://example.com/track?id=" + std::to_string(rng()) + "&amp;u=1\" target=\"_blank\">" +
            words(3) + "</a></p><img src=\"https://img.example.com/" + std::to_string(rng()) +
            ".png\" width=\"600\" alt=\"\"><font face=\"Arial\">&copy; &nbsp;" + words(10) + "</font></td></tr></table>\n";
  }
  // The closing conditional comment comes after the loop so it follows all of the content.
  html += "<!--[if mso]></td></tr></table><![endif]--></body></html>";
  return html;
}

// Returns headers ending in a single CRLF with no blank line; each caller supplies the separator,
// either its own header line plus "\r\n\r\n" or "\r\n" before the first boundary.
std::string header(const std::string& subject, const std::string& type) {
  return "From: \"Отправитель\" <sender@example.org>\r\nTo: user@example.org\r\nSubject: " + subject +
         "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0300\r\nMessage-ID: <" + std::to_string(rng()) +
         "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: " + type + "\r\n";
}

// Builds 80 messages: 40 plain 8bit texts of 200 to 999 words, 30 alternatives with
// quoted-printable text and HTML, and 10 mixed messages with an inline image and a PDF attachment.
std::vector<std::string> make_corpus() {
  std::vector<std::string> corpus;
  for (int i = 0; i < 40; ++i) {
    corpus.push_back(header("plain", "text/plain; charset=utf-8") + "Content-Transfer-Encoding: 8bit\r\n\r\n" +
                     words(200 + rng() % 800));
  }
  for (int i = 0; i < 30; ++i) {
    // This yields an HTML size in [51200, 512000) bytes before encoding.
    const size_t size = 50 * 1024 + (rng() % (450 * 1024));
    std::string html = newsletter_html(size);
    corpus.push_back(header("news", "multipart/alternative; boundary=\"alt\"") +
                     "\r\n--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                     qp_lines(words(300)) +
                     "\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                     qp_lines(html) + "\r\n--alt--\r\n");
  }
  for (int i = 0; i < 10; ++i) {
    // Random bytes of 200 KiB up to just under 1000 KiB, NULs included, so the base64 below
    // carries arbitrary binary.
    std::string bytes(200 * 1024 + rng() % (800 * 1024), '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::string b64 = astel::base64_encode(bytes), wrapped;
    for (size_t p = 0; p < b64.size(); p += 76) wrapped += b64.substr(p, 76) + "\r\n";
    // The image part reuses the first 2000 wrapped lines, 152,000 characters. The smallest
    // payload, 204,800 bytes, encodes to about 3593 lines, so that cut is always full. The HTML's
    // cid:pic matches the part's Content-ID <pic>.
    corpus.push_back(header("files", "multipart/mixed; boundary=\"mix\"") +
                     "\r\n--mix\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>See <img src=\"cid:pic\"></p>\r\n"
                     "--mix\r\nContent-Type: image/png\r\nContent-ID: <pic>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                     wrapped.substr(0, 76 * 2000) +
                     "--mix\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                     wrapped + "--mix--\r\n");
  }
  return corpus;
}

// size bytes of the unit repeated after the head.
std::string repeated(const std::string& head, const std::string& unit, size_t size = 1024 * 1024) {
  // The head counts toward size, and the result exceeds size by less than one unit. If the head
  // alone is already size or more, no unit is added.
  std::string html = head;
  while (html.size() < size) html += unit;
  return html;
}

// Keeps the fastest of three runs to damp noise; the sanitised output is discarded.
double sanitize_seconds(const std::string& html) {
  double best = 1e9;
  for (int r = 0; r < 3; ++r) {
    auto start = std::chrono::steady_clock::now();
    (void)astel::html::sanitize_html(html);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Repeats 13 formatting tags to at least 64 KiB, then uses that as the head of one shape. The
// first shape, the newsletter, sets the baseline for every ratio.
void sanitize_shapes() {
  std::string formatting;
  while (formatting.size() < 64 * 1024) formatting += "<b><i><u><s><em><strong><code><tt><font><big><small><strike><nobr>";
  const struct {
    const char* name;
    std::string html;
  } shapes[] = {
      {"newsletter", newsletter_html(1024 * 1024)},
      {"<p>x</p>, not nested", repeated("", "<p>x</p>")},
      {"nested formatting, then <p>x</p>", repeated(formatting, "<p>x</p>")},
      {"<svg> then <p>x", repeated("<svg>", "<p>x")},
  };
  // Per MiB and per tag: the shapes are far denser in tags than the newsletter.
  auto tags = [](const std::string& html) { return static_cast<double>(std::count(html.begin(), html.end(), '<')); };
  double base = 0, base_per_tag = 0;
  for (const auto& shape : shapes) {
    const double s = sanitize_seconds(shape.html);
    // Counts every '<', closing tags, comments and the doctype included, so the figure is per
    // opening bracket rather than per element.
    const double per_tag = s / tags(shape.html);
    if (base == 0) {
      base = s;
      base_per_tag = per_tag;
    }
    std::printf("sanitise 1 MiB %-34s %.3f s (%.2fx the newsletter), %.2f us a tag (%.2fx)\n", shape.name, s,
                s / base, per_tag * 1e6, per_tag / base_per_tag);
  }
}

// The shapes that made gumbo's stack grow where the prefilter took elements for closed, each
// beside flat markup of the same size (goal: within 4x), and the output of shapes that reopen
// formatting in every block beside its input.
void hostile_shapes() {
  // Builds one 1013-byte unit (6 + 200 × 5 + 7), which repeats about 259 times in 256 KiB.
  std::string hundreds_of_divs = "<body>";
  for (int i = 0; i < 200; ++i) hundreds_of_divs += "<div>";
  hundreds_of_divs += "</body>";
  const struct {
    const char* name;
    std::string unit;
  } shapes[] = {
      {"<span><div></span>", "<span><div></span>"},
      {"<ins><center>a</ins>", "<ins><center>a</ins>"},
      {"<option><div></option>", "<option><div></option>"},
      {"<rt><dir></rt>", "<rt><dir></rt>"},
      {"<x><listing></x>", "<x><listing></x>"},
      {"<body> 200 <div> </body>", hundreds_of_divs},
      {"<html><div></html>", "<html><div></html>"},
      {"<form><div></form>", "<form><div></form>"},
      {"joined parts", "<html><body><div><div>part</body></html>"},
      {"<div><svg></div> and links", "<div><svg></div><br><a href=\"https://e.org/\">l</a><img src=\"cid:x\">\n"},
  };
  // The 1 MiB run is four times the 256 KiB one, so a time growing much more than 4x marks a shape
  // as worse than linear. Each size gets its own flat baseline.
  for (size_t size : {size_t{256} * 1024, size_t{1024} * 1024}) {
    const double flat = sanitize_seconds(repeated("", "<p>x</p>", size));
    std::printf("sanitise %4zu KiB <p>x</p>: %.3f s\n", size / 1024, flat);
    for (const auto& shape : shapes) {
      const double s = sanitize_seconds(repeated("", shape.unit, size));
      std::printf("sanitise %4zu KiB %-28s %.3f s (%.2fx the flat markup)\n", size / 1024, shape.name, s, s / flat);
    }
  }
  // Each entry's kept text is searched in the output to see how often the reopened markup
  // survives.
  const struct {
    const char* name;
    std::string unit;
    std::string kept;  // counted in the output, once a unit
  } reopening[] = {
      {"<b class=cN>x<p>", "<b class=c>x<p>", "<b>"},
      {"<p><font face=Arial>link</p>", "<p><font face=Arial><a href=\"https://e.org/\">link</a></p>", "<a "},
      {"<div><b>label</div>", "<div><b>label:</div><p><a href=\"https://e.org/\">l</a>", "<a "},
  };
  for (const auto& shape : reopening) {
    std::string html;
    size_t units = 0;
    for (; html.size() < 4 * 1024 * 1024; ++units) {
      std::string unit = shape.unit;
      // Only the first shape contains "class=c". The index goes right after its 7 characters, so
      // unit 12 gets class=c12 and no two units carry the same class.
      if (const size_t c = unit.find("class=c"); c != std::string::npos) unit.insert(c + 7, std::to_string(units));
      html += unit;
    }
    // Timed once rather than best of three, since the output itself is needed for the count.
    auto start = std::chrono::steady_clock::now();
    const std::string out = astel::html::sanitize_html(html);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t kept = 0;
    // Searching again from at + 1 counts every occurrence anywhere in the output, not at most one
    // per unit.
    for (size_t at = out.find(shape.kept); at != std::string::npos; at = out.find(shape.kept, at + 1)) ++kept;
    std::printf("sanitise 4 MiB %-30s %.3f s, output %.2fx the input, %zu of %zu units keep %s\n", shape.name, s,
                static_cast<double>(out.size()) / static_cast<double>(html.size()), kept, units, shape.kept.c_str());
  }
}

// A related message whose HTML names an image in every paragraph, beside one naming a single image.
void inline_images() {
  // At 64 KiB and 4 MiB, a 64x size difference, the per-MiB figure shows whether cost per byte
  // stays flat as the number of images grows.
  for (size_t size : {size_t{64} * 1024, size_t{4} * 1024 * 1024}) {
    std::vector<astel::html::InlineImage> images;
    std::string html;
    // Each paragraph names a fresh Content-ID and adds a matching image entry, so the image list
    // grows with the HTML.
    for (int i = 0; html.size() < size; ++i) {
      const std::string id = "img" + std::to_string(i) + "@example.org";
      images.push_back({id, "image/png", ""});
      html += "<p>Photo " + std::to_string(i) + " <img src=\"cid:" + id + "\"></p>";
    }
    auto start = std::chrono::steady_clock::now();
    const std::string out = astel::html::inline_cid_images(html, images);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("inline %zu images into %zu KiB: %.3f s (%.3f s per MiB)\n", images.size(), size / 1024, s,
                s / (static_cast<double>(size) / (1024.0 * 1024.0)));
  }
}

}  // namespace

// Builds the corpus, writes it out for Python, and times parse alone, then parse plus sanitise.
// Next it times Python's parse and prints the comparison, then runs the shape benchmarks.
int main() {
  const std::vector<std::string> corpus = make_corpus();
  size_t total = 0;
  for (const auto& m : corpus) total += m.size();

  const astel::test::TempDir tmp("astel-bench");
  const auto& dir = tmp.path;
  // Python reads the folder in sorted name order (0, 1, 10, ...), which differs from corpus order;
  // only the total time is compared.
  for (size_t i = 0; i < corpus.size(); ++i) std::ofstream(dir / (std::to_string(i) + ".eml"), std::ios::binary) << corpus[i];

  const int rounds = 3;
  double parse_best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& raw : corpus) (void)astel::mime::parse_message_step(raw);
    parse_best = std::min(parse_best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  double best = 1e9;
  size_t out_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    out_bytes = 0;
    for (const auto& raw : corpus) {
      auto parsed = astel::mime::parse_message_step(raw);
      // A message that fails to parse is skipped, but its bytes still count in total and so in the
      // MiB/s figures.
      if (!parsed) continue;
      if (parsed->html) {
        // Sanitises first, then inlines the parsed inline images into the sanitised HTML. Messages
        // without HTML add only their parse time.
        std::string safe = astel::html::inline_cid_images(astel::html::sanitize_html(*parsed->html), parsed->inline_images);
        out_bytes += safe.size();
      }
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  // Python parses every file and decodes every leaf, timed inside the interpreter.
  const std::string script =
      "import sys,time,os,email\n"
      "from email import policy\n"
      "d=sys.argv[1]; files=[open(os.path.join(d,f),'rb').read() for f in sorted(os.listdir(d))]\n"
      "best=1e9\n"
      "for r in range(3):\n"
      "  t=time.perf_counter()\n"
      "  for b in files:\n"
      "    m=email.message_from_bytes(b, policy=policy.default)\n"
      "    for p in m.walk():\n"
      "      if not p.is_multipart(): p.get_payload(decode=True)\n"
      "  best=min(best,time.perf_counter()-t)\n"
      "print(best)\n";
  const auto script_path = dir / "parse.py";
  std::ofstream(script_path) << script;
  const std::string command = "/usr/bin/python3 " + script_path.string() + " " + dir.string();
  double python = -1;
  // If popen fails or its output isn't a number, python stays -1 and the comparison lines are
  // skipped.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf", &python) != 1) python = -1;
    ::pclose(pipe);
  }

  const double mb = static_cast<double>(total) / (1024.0 * 1024.0);
  std::printf("corpus: %zu messages, %.1f MiB\n", corpus.size(), mb);
  std::printf("astel parse+sanitise: %.3f s, %.1f MiB/s (sanitised HTML out: %.1f MiB)\n", best, mb / best,
              static_cast<double>(out_bytes) / (1024.0 * 1024.0));
  std::printf("astel parse only:     %.3f s, %.1f MiB/s\n", parse_best, mb / parse_best);
  if (python > 0) {
    std::printf("python email parse:   %.3f s, %.1f MiB/s\n", python, mb / python);
    // Python time over astel time, so larger is faster: 2.0 s against 0.2 s prints 10.0x, the
    // goal.
    std::printf("ratio (astel parse+sanitise / python parse): %.1fx (goal: 10x)\n", python / best);
    std::printf("ratio (astel parse only / python parse):     %.1fx\n", python / parse_best);
  } else {
    std::printf("python email parse: not run\n");
  }
  // These run after the corpus timing and continue the shared generator's sequence.
  sanitize_shapes();
  hostile_shapes();
  inline_images();
  return 0;
}
