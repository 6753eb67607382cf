// The source tree's layering: every include in src/ points down the layer table, a header marked
// "// Private to <folder>" is included only inside that folder, and each module's CMake DEPS name exactly
// the modules its files include.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/temp_dir.h"

namespace astel {
namespace {

namespace fs = std::filesystem;

// Lowest first. A file may include its own folder and folders of a lower rank; folders of one rank
// are siblings and may not include each other.
struct Layer {
  const char* folder;
  int rank;
};
constexpr Layer kLayers[] = {
    {"util", 0},         {"models", 1},     {"ports", 2},      {"events", 3},    {"storage", 4},
    {"core/net", 5},     {"core/html", 5},  {"core/mime", 6},  {"core/imap", 7}, {"core/smtp", 7},
    {"core", 8},         {"commands", 9},   {"app", 10},       {"shell", 11},    {"shell/gtk", 12},
    {"shell/testhost", 12},
};

// The deepest layer folder that holds the path (relative to src/), or nullptr.
const Layer* layer_of(const std::string& rel) {
  const Layer* best = nullptr;
  std::string dir = fs::path(rel).parent_path().string();
  for (const auto& l : kLayers) {
    std::string f = l.folder;
    bool inside = dir == f || dir.rfind(f + "/", 0) == 0;
    if (inside && (best == nullptr || f.size() > std::string(best->folder).size())) best = &l;
  }
  return best;
}

struct Include {
  std::string file;    // relative to src/
  std::string header;  // as written
  int line;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> source_files(const fs::path& src) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".h" || ext == ".cpp")) files.push_back(fs::relative(e.path(), src).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<Include> quoted_includes(const fs::path& src) {
  static const std::regex include_re(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<Include> out;
  for (const auto& file : source_files(src)) {
    std::istringstream in(read_all(src / file));
    std::string line;
    int n = 0;
    std::smatch m;
    while (std::getline(in, line)) {
      ++n;
      if (std::regex_search(line, m, include_re)) out.push_back({file, m[1], n});
    }
  }
  return out;
}

std::vector<std::string> direction_faults(const fs::path& src) {
  std::vector<std::string> faults;
  std::set<std::string> unplaced;
  for (const auto& inc : quoted_includes(src)) {
    const Layer* from = layer_of(inc.file);
    const Layer* to = layer_of(inc.header);
    if (from == nullptr) {
      if (unplaced.insert(inc.file).second) faults.push_back(inc.file + " is in no layer of the table");
      continue;
    }
    if (to == nullptr || from == to) continue;  // a system-style path, or its own folder
    std::string where = inc.file + ":" + std::to_string(inc.line) + " includes " + inc.header + ": ";
    if (to->rank > from->rank) faults.push_back(where + to->folder + " is above " + from->folder);
    else if (to->rank == from->rank) faults.push_back(where + to->folder + " is a sibling of " + from->folder);
  }
  return faults;
}

std::vector<std::string> private_faults(const fs::path& src) {
  static const std::regex marker_re(R"((^|\n)// Private to (\S+?)[:.\s])");
  std::map<std::string, std::string> owner;  // header -> folder it is private to
  std::vector<std::string> faults;
  for (const auto& file : source_files(src)) {
    if (fs::path(file).extension() != ".h") continue;
    std::smatch m;
    std::string text = read_all(src / file);
    if (!std::regex_search(text, m, marker_re)) continue;
    std::string folder = fs::path(file).parent_path().string();
    if (m[2] != folder) faults.push_back(file + " says it is private to " + std::string(m[2]) + ", but lives in " + folder);
    owner[file] = folder;
  }
  for (const auto& inc : quoted_includes(src)) {
    auto it = owner.find(inc.header);
    if (it == owner.end()) continue;
    if (fs::path(inc.file).parent_path().string() != it->second)
      faults.push_back(inc.file + ":" + std::to_string(inc.line) + " includes " + inc.header + ", private to " + it->second);
  }
  return faults;
}

struct Module {
  std::string folder;           // relative to src/
  std::set<std::string> deps;   // every DEPS entry
  std::set<std::string> excluded;
};

std::map<std::string, Module> modules_of(const std::string& cmake_text) {
  static const std::regex module_re(R"(astel_module\(\s*(\S+)\s+src/([^\s)]+)([^)]*)\))");
  static const std::regex word_re(R"(\S+)");
  std::map<std::string, Module> mods;
  for (std::sregex_iterator it(cmake_text.begin(), cmake_text.end(), module_re), end; it != end; ++it) {
    Module m{(*it)[2], {}, {}};
    std::string args = (*it)[3];
    std::set<std::string>* into = nullptr;
    for (std::sregex_iterator w(args.begin(), args.end(), word_re); w != end; ++w) {
      std::string word = w->str();
      if (word == "DEPS") into = &m.deps;
      else if (word == "EXCLUDE") into = &m.excluded;
      else if (into != nullptr) into->insert(word);
    }
    mods[(*it)[1]] = std::move(m);
  }
  return mods;
}

std::vector<std::string> link_faults(const std::string& cmake_text, const fs::path& src) {
  auto mods = modules_of(cmake_text);
  std::map<std::string, std::string> target_of;  // folder -> target
  for (const auto& [target, m] : mods) target_of[m.folder] = target;
  std::map<std::string, std::set<std::string>> included;  // target -> targets its files include
  for (const auto& inc : quoted_includes(src)) {
    fs::path file(inc.file);
    auto from = target_of.find(file.parent_path().string());
    if (from == target_of.end() || mods[from->second].excluded.count(file.filename().string())) continue;
    auto to = target_of.find(fs::path(inc.header).parent_path().string());
    if (to != target_of.end() && to->second != from->second) included[from->second].insert(to->second);
  }
  std::vector<std::string> faults;
  for (const auto& [target, m] : mods) {
    for (const auto& dep : m.deps) {
      if (mods.count(dep) && !included[target].count(dep))
        faults.push_back(target + " links " + dep + ", which no file of src/" + m.folder + " includes");
    }
    for (const auto& dep : included[target]) {
      if (!m.deps.count(dep)) faults.push_back(target + " includes " + dep + " without linking it");
    }
  }
  return faults;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

const fs::path kSource = fs::path(ASTEL_SOURCE_DIR) / "src";

TEST(Layout, TheTreeKeepsItsLayers) {
  EXPECT_EQ(joined(direction_faults(kSource)), "");
  EXPECT_EQ(joined(private_faults(kSource)), "");
  EXPECT_EQ(joined(link_faults(read_all(fs::path(ASTEL_SOURCE_DIR) / "CMakeLists.txt"), kSource)), "");
}

// A small tree written for one case.
class FakeTree : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  test::TempDir tmp_{"astel-layout"};
  const fs::path root_ = tmp_.path;
};

TEST_F(FakeTree, AnIncludeUpOrSidewaysIsAFault) {
  struct Case {
    const char* file;
    const char* header;
    const char* fault;  // "" when allowed
  } cases[] = {
      {"storage/messages.cpp", "core/sync.h", "storage/messages.cpp:1 includes core/sync.h: core is above storage\n"},
      {"storage/messages.cpp", "core/imap/imap_client.h",
       "storage/messages.cpp:1 includes core/imap/imap_client.h: core/imap is above storage\n"},
      {"ports/shell_port.h", "events/events.h", "ports/shell_port.h:1 includes events/events.h: events is above ports\n"},
      {"core/imap/imap_client.cpp", "core/smtp/smtp_client.h",
       "core/imap/imap_client.cpp:1 includes core/smtp/smtp_client.h: core/smtp is a sibling of core/imap\n"},
      {"core/html/sanitize.cpp", "core/net/tls_stream.h",
       "core/html/sanitize.cpp:1 includes core/net/tls_stream.h: core/net is a sibling of core/html\n"},
      {"core/html/sanitize.cpp", "core/mime/parse.h", "core/html/sanitize.cpp:1 includes core/mime/parse.h: core/mime is above core/html\n"},
      {"core/net/tls_stream.cpp", "core/credentials.h",
       "core/net/tls_stream.cpp:1 includes core/credentials.h: core is above core/net\n"},
      {"shell/gtk/main.cpp", "shell/testhost/fake_shell.h",
       "shell/gtk/main.cpp:1 includes shell/testhost/fake_shell.h: shell/testhost is a sibling of shell/gtk\n"},
      {"commands/settings.cpp", "app/setup.h", "commands/settings.cpp:1 includes app/setup.h: app is above commands\n"},
      {"widgets/button.cpp", "util/log.h", "widgets/button.cpp is in no layer of the table\n"},
      {"events/events.cpp", "ports/shell_port.h", ""},
      {"core/sync.cpp", "core/imap/imap_client.h", ""},
      {"core/imap/imap_client.cpp", "core/imap/imap_reader.h", ""},
      {"shell/gtk/main.cpp", "shell/bridge.h", ""},
      {"storage/messages.cpp", "util/log.h", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " -> " + c.header);
    fs::remove_all(root_);
    write(c.file, std::string("#include \"") + c.header + "\"\n#include <vector>\n");
    EXPECT_EQ(joined(direction_faults(root_)), c.fault);
  }
}

TEST_F(FakeTree, APrivateHeaderStaysInItsFolder) {
  write("core/mime/message_parts.h", "// Private to core/mime: the walk over a message's parts.\n");
  write("core/mime/parse.cpp", "#include \"core/mime/message_parts.h\"\n");
  EXPECT_EQ(joined(private_faults(root_)), "");
  write("core/imap/header_record.cpp", "#include \"core/mime/message_parts.h\"\n");
  EXPECT_EQ(joined(private_faults(root_)),
            "core/imap/header_record.cpp:1 includes core/mime/message_parts.h, private to core/mime\n");
  write("core/html/inside.h", "// Private to core/mime: copied from elsewhere\n");
  EXPECT_EQ(joined(private_faults(root_)),
            "core/html/inside.h says it is private to core/mime, but lives in core/html\n"
            "core/imap/header_record.cpp:1 includes core/mime/message_parts.h, private to core/mime\n");
}

TEST_F(FakeTree, ModulesLinkExactlyWhatTheyInclude) {
  write("core/imap/imap_client.cpp", "#include \"core/net/tls_stream.h\"\n#include \"util/log.h\"\n");
  write("core/imap/excluded.cpp", "#include \"storage/database.h\"\n");
  const std::string cmake = R"(
astel_module(astel_util src/util DEPS fmt::fmt)
astel_module(astel_storage src/storage)
astel_module(astel_net src/core/net DEPS OpenSSL::SSL)
astel_module(astel_imap src/core/imap
  DEPS astel_net astel_storage PkgConfig::GMIME
  EXCLUDE excluded.cpp)
)";
  EXPECT_EQ(joined(link_faults(cmake, root_)),
            "astel_imap links astel_storage, which no file of src/core/imap includes\n"
            "astel_imap includes astel_util without linking it\n");
}

}  // namespace
}  // namespace astel
