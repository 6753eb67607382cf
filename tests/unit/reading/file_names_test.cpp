// File names for saved attachments: one name in the folder, never a path, within 255 bytes.
#include <gtest/gtest.h>

#include "core/reading/attachments.h"

namespace astel {
namespace {

TEST(SanitizeFileName, Cases) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../x", "_.._x"},
      {"/etc/passwd", "_etc_passwd"},
      {" .. . ", "attachment"},
      {"", "attachment"},
      {"...", "attachment"},
      {"a/b\\c:d.pdf", "a_b_c_d.pdf"},
      {"line\nbreak\r.txt", "line_break_.txt"},
      {"report.pdf\n", "report.pdf"},
      {"\r\n\tplan.xlsx\t\r\n", "plan.xlsx"},
      {"notes.txt.\n.", "notes.txt"},
      {std::string("nul\0x", 5), "nul_x"},
      {"\x01tab\there\x7f", "_tab_here_"},
      {" \u00a0 Отчёт.docx . ", "Отчёт.docx"},
      {"*?|<>\".txt", "*?|<>\".txt"},
      {".bashrc", "bashrc"},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_file_name(c.name), c.expected);
  }
}

TEST(SanitizeFileName, LongNamesKeepTheirExtension) {
  std::string long_name = std::string(300, 'a') + ".pdf";
  std::string out = sanitize_file_name(long_name);
  EXPECT_EQ(out, std::string(251, 'a') + ".pdf");

  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "ж";  // 400 bytes
  out = sanitize_file_name(cyrillic + ".txt");
  EXPECT_EQ(out.size(), 254u);  // 125 letters: a cut inside a letter is not made
  EXPECT_TRUE(out.ends_with("ж.txt"));

  EXPECT_EQ(sanitize_file_name(std::string(300, 'b')), std::string(255, 'b'));
  // An "extension" longer than any real one is part of the name.
  EXPECT_EQ(sanitize_file_name("x." + std::string(298, 'e')), "x." + std::string(253, 'e'));
  EXPECT_EQ(sanitize_file_name("report.pdf", 8), "repo.pdf");
}

TEST(NumberedFileName, Cases) {
  EXPECT_EQ(numbered_file_name("report.pdf", 1), "report (1).pdf");
  EXPECT_EQ(numbered_file_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numbered_file_name("README", 12), "README (12)");
  EXPECT_EQ(numbered_file_name(std::string(251, 'a') + ".pdf", 3), std::string(247, 'a') + " (3).pdf");
}

}  // namespace
}  // namespace astel
