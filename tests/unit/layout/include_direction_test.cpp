// The source tree's layering: every include in src/ points down the layer table or to a sibling the
// table lets it use, a header marked "// Private to <folder>" is included only inside that folder, and
// each module's CMake DEPS name exactly the modules its files include.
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
// are siblings and may not include each other, save the siblings a folder lists in `uses`, each of
// which comes before it in the table (so the uses never go round in a circle).
struct Layer {
  // A path relative to src/; nested folders such as core/imap are layers of their own.
  const char* folder;
  // Equal ranks make siblings; a folder may include any folder of a lower rank.
  int rank;
  // Folders of the same rank this folder may include; empty means none.
  const char* uses = "";  // space-separated
};
// Ranks as listed: core/net and core/html share 5, core/imap and core/smtp share 7, and the six
// feature groups share 8, so among the groups only the listed uses are allowed; core/accounts may
// reach core/sync, which may reach core/signin, and none of these goes back.
constexpr Layer kLayers[] = {
    {"util", 0},         {"models", 1},     {"ports", 2},      {"events", 3},    {"storage", 4},
    {"core/net", 5},     {"core/html", 5},  {"core/mime", 6},  {"core/imap", 7}, {"core/smtp", 7},
    // The engine's features, grouped by what they do for the user.
    {"core/signin", 8},
    {"core/reading", 8},
    {"core/contacts", 8},
    {"core/sync", 8, "core/signin"},
    {"core/sending", 8, "core/signin"},
    {"core/accounts", 8, "core/signin core/sync"},
    {"commands", 9},     {"app", 10},       {"shell", 11},     {"shell/gtk", 12}, {"shell/testhost", 12},
};

// Splits uses on white space; an empty string gives no folders.
std::vector<std::string> uses_of(const Layer& l) {
  std::istringstream in(l.uses);
  std::vector<std::string> out;
  for (std::string folder; in >> folder;) out.push_back(folder);
  return out;
}

// Checks only whether to is named in from's uses; direction_faults compares ranks first, so this
// settles only the sibling case.
bool may_use(const Layer& from, const Layer& to) {
  auto uses = uses_of(from);
  return std::find(uses.begin(), uses.end(), to.folder) != uses.end();
}

// A use must name a sibling listed before the folder that uses it.
std::vector<std::string> use_faults(const Layer* begin, const Layer* end) {
  std::vector<std::string> faults;
  for (const Layer* l = begin; l != end; ++l) {
    for (const auto& used : uses_of(*l)) {
      // The search stops at l, so found == l means the used folder is absent before it, whether it
      // comes later, names l itself or is not in the table; for example core/sync uses
      // core/signin, listed before at the same rank 8, so no fault.
      const Layer* found = std::find_if(begin, l, [&](const Layer& b) { return used == b.folder; });
      std::string where = std::string(l->folder) + " uses " + used;
      if (found == l) faults.push_back(where + ", which is not listed before it");
      else if (found->rank != l->rank) faults.push_back(where + ", which is not its sibling");
    }
  }
  return faults;
}

// The deepest layer folder that holds the path (relative to src/), or nullptr.
const Layer* layer_of(const std::string& rel) {
  const Layer* best = nullptr;
  // dir is the folder of the file; a path with no folder gives an empty dir and matches no layer.
  std::string dir = fs::path(rel).parent_path().string();
  for (const auto& l : kLayers) {
    std::string f = l.folder;
    // Matching f + "/" as a prefix keeps a folder such as core/netx from counting as inside
    // core/net.
    bool inside = dir == f || dir.rfind(f + "/", 0) == 0;
    // The longest match wins, so shell/gtk/main.cpp falls in shell/gtk (rank 12), not shell (rank
    // 11).
    if (inside && (best == nullptr || f.size() > std::string(best->folder).size())) best = &l;
  }
  return best;
}

struct Include {
  std::string file;    // relative to src/
  std::string header;  // as written
  // Line number within the file, counted from 1.
  int line;
};

std::string read_all(const fs::path& p) {
  // Binary mode keeps the bytes as they are on disk, CR LF included.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> source_files(const fs::path& src) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    auto ext = e.path().extension();
    // Paths are stored relative to src/, the same form the include lines use, so the two can be
    // compared directly.
    if (e.is_regular_file() && (ext == ".h" || ext == ".cpp")) files.push_back(fs::relative(e.path(), src).string());
  }
  // Sorted so faults come out in the same order on every run.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<Include> quoted_includes(const fs::path& src) {
  // Only the quoted form is read, so angle-bracket includes such as <vector> are never checked;
  // white space before and after the # is allowed.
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
  // Remembers files already reported as outside the table, so a file with several includes yields
  // one fault.
  std::set<std::string> unplaced;
  for (const auto& inc : quoted_includes(src)) {
    const Layer* from = layer_of(inc.file);
    const Layer* to = layer_of(inc.header);
    if (from == nullptr) {
      if (unplaced.insert(inc.file).second) faults.push_back(inc.file + " is in no layer of the table");
      continue;
    }
    // An include path outside every layer, such as support/temp_dir.h, is taken as system-style
    // and skipped; the same pointer means the deepest layer of both is one folder.
    if (to == nullptr || from == to) continue;  // a system-style path, or its own folder
    std::string where = inc.file + ":" + std::to_string(inc.line) + " includes " + inc.header + ": ";
    // A higher rank is always a fault, an equal rank is a fault unless the table lists the use,
    // and a lower rank is always allowed, e.g. shell/gtk (12) including shell/bridge.h (11).
    if (to->rank > from->rank) faults.push_back(where + to->folder + " is above " + from->folder);
    else if (to->rank == from->rank && !may_use(*from, *to))
      faults.push_back(where + to->folder + " is a sibling of " + from->folder);
  }
  return faults;
}

std::vector<std::string> private_faults(const fs::path& src) {
  // The marker must start a line, and the folder name ends at the first colon, full stop or white
  // space, so "// Private to core/mime: text" yields core/mime.
  static const std::regex marker_re(R"((^|\n)// Private to (\S+?)[:.\s])");
  std::map<std::string, std::string> owner;  // header -> folder it is private to
  std::vector<std::string> faults;
  for (const auto& file : source_files(src)) {
    if (fs::path(file).extension() != ".h") continue;
    std::smatch m;
    std::string text = read_all(src / file);
    // Only the first marker in a header counts; headers without one may be included from anywhere.
    if (!std::regex_search(text, m, marker_re)) continue;
    std::string folder = fs::path(file).parent_path().string();
    if (m[2] != folder) faults.push_back(file + " says it is private to " + std::string(m[2]) + ", but lives in " + folder);
    // The header is owned by the folder it lives in even when the marker names another, so a wrong
    // marker is reported once and includes are still judged by the real folder.
    owner[file] = folder;
  }
  for (const auto& inc : quoted_includes(src)) {
    auto it = owner.find(inc.header);
    if (it == owner.end()) continue;
    // Only the exact folder counts as inside, so a file in a subfolder of the owner is reported
    // too.
    if (fs::path(inc.file).parent_path().string() != it->second)
      faults.push_back(inc.file + ":" + std::to_string(inc.line) + " includes " + inc.header + ", private to " + it->second);
  }
  return faults;
}

struct Module {
  std::string folder;           // relative to src/
  std::set<std::string> deps;   // every DEPS entry
  // File names listed after EXCLUDE; includes in these files are not counted.
  std::set<std::string> excluded;
};

std::map<std::string, Module> modules_of(const std::string& cmake_text) {
  // Captures the target name, the folder after src/, and everything up to the first closing
  // parenthesis as arguments.
  static const std::regex module_re(R"(astel_module\(\s*(\S+)\s+src/([^\s)]+)([^)]*)\))");
  static const std::regex word_re(R"(\S+)");
  std::map<std::string, Module> mods;
  for (std::sregex_iterator it(cmake_text.begin(), cmake_text.end(), module_re), end; it != end; ++it) {
    Module m{(*it)[2], {}, {}};
    std::string args = (*it)[3];
    std::set<std::string>* into = nullptr;
    // Words before DEPS or EXCLUDE are ignored; after a keyword, each word joins that set until
    // the other keyword appears.
    for (std::sregex_iterator w(args.begin(), args.end(), word_re); w != end; ++w) {
      std::string word = w->str();
      if (word == "DEPS") into = &m.deps;
      else if (word == "EXCLUDE") into = &m.excluded;
      else if (into != nullptr) into->insert(word);
    }
    // Keyed by target name; a second call for the same target replaces the first.
    mods[(*it)[1]] = std::move(m);
  }
  return mods;
}

std::vector<std::string> link_faults(const std::string& cmake_text, const fs::path& src) {
  auto mods = modules_of(cmake_text);
  std::map<std::string, std::string> target_of;  // folder -> target
  // Reverse map from folder to target, so a file's folder finds its module.
  for (const auto& [target, m] : mods) target_of[m.folder] = target;
  std::map<std::string, std::set<std::string>> included;  // target -> targets its files include
  for (const auto& inc : quoted_includes(src)) {
    fs::path file(inc.file);
    auto from = target_of.find(file.parent_path().string());
    // A file counts only when its folder is exactly a module folder and its name is not excluded;
    // files in other folders are skipped.
    if (from == target_of.end() || mods[from->second].excluded.count(file.filename().string())) continue;
    auto to = target_of.find(fs::path(inc.header).parent_path().string());
    // Includes within the same module, or of a folder that is no module's, add no link.
    if (to != target_of.end() && to->second != from->second) included[from->second].insert(to->second);
  }
  std::vector<std::string> faults;
  for (const auto& [target, m] : mods) {
    for (const auto& dep : m.deps) {
      // DEPS entries that are not modules, such as fmt::fmt or OpenSSL::SSL, are left out of the
      // check.
      if (mods.count(dep) && !included[target].count(dep))
        faults.push_back(target + " links " + dep + ", which no file of src/" + m.folder + " includes");
    }
    // The other direction: every module a file includes must also appear in DEPS.
    for (const auto& dep : included[target]) {
      if (!m.deps.count(dep)) faults.push_back(target + " includes " + dep + " without linking it");
    }
  }
  return faults;
}

std::string joined(const std::vector<std::string>& lines) {
  // Each fault ends in a newline and no faults give an empty string, so EXPECT_EQ against ""
  // prints every fault at once.
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// ASTEL_SOURCE_DIR must be defined when this test is compiled; the checks read the live tree under
// it.
const fs::path kSource = fs::path(ASTEL_SOURCE_DIR) / "src";

TEST(Layout, TheTreeKeepsItsLayers) {
  // Four separate checks on the real tree: the table's own uses, include direction, private
  // headers, and DEPS against includes.
  EXPECT_EQ(joined(use_faults(std::begin(kLayers), std::end(kLayers))), "");
  EXPECT_EQ(joined(direction_faults(kSource)), "");
  EXPECT_EQ(joined(private_faults(kSource)), "");
  EXPECT_EQ(joined(link_faults(read_all(fs::path(ASTEL_SOURCE_DIR) / "CMakeLists.txt"), kSource)), "");
}

TEST(Layout, AUseNamesASiblingListedBefore) {
  constexpr Layer table[] = {
      {"storage", 4}, {"core/signin", 8}, {"core/sync", 8, "core/signin core/sending"}, {"core/sending", 8, "core/sync storage"},
  };
  // core/sync uses core/sending, listed after it, and core/sending uses storage at rank 4 against
  // its 8; core/sync's use of core/signin and core/sending's use of core/sync are earlier siblings
  // and pass.
  EXPECT_EQ(joined(use_faults(std::begin(table), std::end(table))),
            "core/sync uses core/sending, which is not listed before it\n"
            "core/sending uses storage, which is not its sibling\n");
}

// A small tree written for one case.
class FakeTree : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) {
    // Creates the parent folders first, since the tree is wiped between cases; the stream is a
    // temporary, so the file is closed before the statement ends.
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  // Declared before root_, so it is built first and root_ can be initialised from its path.
  test::TempDir tmp_{"astel-layout"};
  const fs::path root_ = tmp_.path;
};

TEST_F(FakeTree, AnIncludeUpOrSidewaysIsAFault) {
  struct Case {
    const char* file;
    const char* header;
    const char* fault;  // "" when allowed
  } cases[] = {
      {"storage/messages.cpp", "core/sync/sync.h",
       "storage/messages.cpp:1 includes core/sync/sync.h: core/sync is above storage\n"},
      {"storage/messages.cpp", "core/imap/imap_client.h",
       "storage/messages.cpp:1 includes core/imap/imap_client.h: core/imap is above storage\n"},
      {"ports/shell_port.h", "events/events.h", "ports/shell_port.h:1 includes events/events.h: events is above ports\n"},
      {"core/imap/imap_client.cpp", "core/smtp/smtp_client.h",
       "core/imap/imap_client.cpp:1 includes core/smtp/smtp_client.h: core/smtp is a sibling of core/imap\n"},
      {"core/html/sanitize.cpp", "core/net/tls_stream.h",
       "core/html/sanitize.cpp:1 includes core/net/tls_stream.h: core/net is a sibling of core/html\n"},
      {"core/html/sanitize.cpp", "core/mime/parse.h", "core/html/sanitize.cpp:1 includes core/mime/parse.h: core/mime is above core/html\n"},
      {"core/net/tls_stream.cpp", "core/signin/credentials.h",
       "core/net/tls_stream.cpp:1 includes core/signin/credentials.h: core/signin is above core/net\n"},
      // Feature groups: only the uses the table lists, and never back.
      {"core/signin/session_opener.cpp", "core/sync/idle.h",
       "core/signin/session_opener.cpp:1 includes core/sync/idle.h: core/sync is a sibling of core/signin\n"},
      {"core/sync/sync.cpp", "core/accounts/account_removal.h",
       "core/sync/sync.cpp:1 includes core/accounts/account_removal.h: core/accounts is a sibling of core/sync\n"},
      {"core/reading/open_message.cpp", "core/sending/outbox.h",
       "core/reading/open_message.cpp:1 includes core/sending/outbox.h: core/sending is a sibling of core/reading\n"},
      {"core/sending/outbox.cpp", "core/sync/op_queue.h",
       "core/sending/outbox.cpp:1 includes core/sync/op_queue.h: core/sync is a sibling of core/sending\n"},
      {"core/sync/idle.cpp", "core/contacts/contacts.h",
       "core/sync/idle.cpp:1 includes core/contacts/contacts.h: core/contacts is a sibling of core/sync\n"},
      {"core/sync/idle.cpp", "core/signin/session_opener.h", ""},
      {"core/sending/outbox.cpp", "core/signin/oauth.h", ""},
      {"core/accounts/account_removal.cpp", "core/sync/idle.h", ""},
      {"commands/messages.cpp", "core/reading/open_message.h", ""},
      {"shell/gtk/main.cpp", "shell/testhost/fake_shell.h",
       "shell/gtk/main.cpp:1 includes shell/testhost/fake_shell.h: shell/testhost is a sibling of shell/gtk\n"},
      {"commands/settings.cpp", "app/setup.h", "commands/settings.cpp:1 includes app/setup.h: app is above commands\n"},
      {"widgets/button.cpp", "util/log.h", "widgets/button.cpp is in no layer of the table\n"},
      {"core/tray.cpp", "util/log.h", "core/tray.cpp is in no layer of the table\n"},
      {"events/events.cpp", "ports/shell_port.h", ""},
      {"core/sync/sync.cpp", "core/imap/imap_client.h", ""},
      {"core/imap/imap_client.cpp", "core/imap/imap_reader.h", ""},
      {"shell/gtk/main.cpp", "shell/bridge.h", ""},
      {"storage/messages.cpp", "util/log.h", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " -> " + c.header);
    // Removes the whole temporary root, so each case sees exactly one file; write makes the
    // folders again.
    fs::remove_all(root_);
    write(c.file, std::string("#include \"") + c.header + "\"\n#include <vector>\n");
    // core/tray.cpp lies in the folder core, which no layer names, so it is reported as outside
    // the table.
    EXPECT_EQ(joined(direction_faults(root_)), c.fault);
  }
}

TEST_F(FakeTree, APrivateHeaderStaysInItsFolder) {
  write("core/mime/message_parts.h", "// Private to core/mime: the walk over a message's parts.\n");
  write("core/mime/parse.cpp", "#include \"core/mime/message_parts.h\"\n");
  // An include from a file in the owning folder is allowed.
  EXPECT_EQ(joined(private_faults(root_)), "");
  write("core/imap/header_record.cpp", "#include \"core/mime/message_parts.h\"\n");
  EXPECT_EQ(joined(private_faults(root_)),
            "core/imap/header_record.cpp:1 includes core/mime/message_parts.h, private to core/mime\n");
  // A header whose marker names another folder is reported even with no include; headers are
  // scanned before includes, so its fault comes first in the output.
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
  // astel_imap includes astel_net and astel_util but links astel_net and astel_storage, so storage
  // is linked unused and util is included unlinked; the storage include in excluded.cpp does not
  // count, and PkgConfig::GMIME is not a module.
  EXPECT_EQ(joined(link_faults(cmake, root_)),
            "astel_imap links astel_storage, which no file of src/core/imap includes\n"
            "astel_imap includes astel_util without linking it\n");
}

}  // namespace
}  // namespace astel
