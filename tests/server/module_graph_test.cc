// module_graph_test.cc -- the modules of the server depend in one direction: no chain of
// quoted includes between server/ modules (a module is a .cc and its .h) leads back to where it
// started, whatever its length.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using module_graph = std::map<std::string, std::set<std::string>>;

// The modules under root/server ("server/core/sessions") and the other server modules each one
// includes.
module_graph read_graph(const fs::path& root) {
  module_graph graph;
  const std::regex include_line(R"(^\s*#\s*include\s+"(server/[^"]+)\.h")");
  for (const auto& entry : fs::recursive_directory_iterator(root / "server")) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".cc" && path.extension() != ".h")) continue;
    const std::string module = fs::relative(path, root).replace_extension().string();
    auto& edges = graph[module];
    std::ifstream in(path);
    std::string line;
    std::smatch match;
    while (std::getline(in, line))
      if (std::regex_search(line, match, include_line) && match[1] != module) edges.insert(match[1]);
  }
  return graph;
}

// One cycle of the graph as "a -> b -> ... -> a", or "" when there is none.
std::string find_cycle(const module_graph& graph) {
  enum class mark { unseen, on_path, done };
  std::map<std::string, mark> marks;
  std::vector<std::string> path;
  std::string cycle;
  auto visit = [&](auto& self, const std::string& module) -> bool {
    marks[module] = mark::on_path;
    path.push_back(module);
    auto found = graph.find(module);
    if (found != graph.end()) {
      for (const std::string& next : found->second) {
        if (marks[next] == mark::on_path) {
          for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) cycle += *it + " -> ";
          cycle += next;
          return true;
        }
        if (marks[next] == mark::unseen && self(self, next)) return true;
      }
    }
    path.pop_back();
    marks[module] = mark::done;
    return false;
  };
  for (const auto& [module, edges] : graph)
    if (marks[module] == mark::unseen && visit(visit, module)) return cycle;
  return "";
}

TEST(ModuleGraph, ServerModulesIncludeEachOtherInOneDirection) {
  const module_graph graph = read_graph(TX_SOURCE_DIR);
  ASSERT_GT(graph.size(), 10u) << "no server modules found under " << TX_SOURCE_DIR;
  EXPECT_EQ(find_cycle(graph), "");
}

// The check sees a cycle through headers and sources alike, at any length, and nothing else.
TEST(ModuleGraph, CyclesAreFound) {
  const struct {
    std::map<std::string, std::string> files;  // path under server/ -> contents
    std::string cycle;
  } cases[] = {
      {{{"a.cc", "#include \"server/a.h\"\n#include \"server/b.h\"\n"}, {"b.h", "#include \"server/a.h\"\n"}},
       "server/a -> server/b -> server/a"},
      {{{"x/a.h", "#include \"server/y/b.h\"\n"},
        {"y/b.cc", "  #  include \"server/z/c.h\"  // a comment\n"},
        {"z/c.h", "#include \"common/port.h\"\n#include \"server/x/a.h\"\n"}},
       "server/x/a -> server/y/b -> server/z/c -> server/x/a"},
      {{{"a.cc", "#include \"server/a.h\"\n#include \"server/b.h\"\n"},
        {"b.cc", "#include \"server/b.h\"\n#include \"server/c.h\"\n"},
        {"c.h", "// #include \"server/a.h\" is not an include\n#include <server/a.h>\n"}},
       ""},
  };
  for (const auto& c : cases) {
    txtest::Temp_Dir dir;
    for (const auto& [name, contents] : c.files) {
      const fs::path path = fs::path(dir.path()) / "server" / name;
      fs::create_directories(path.parent_path());
      txtest::write_file(path.string(), contents);
    }
    EXPECT_EQ(find_cycle(read_graph(dir.path())), c.cycle) << c.cycle;
  }
}

}  // namespace
