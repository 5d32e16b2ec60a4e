// The reference pages and the README against the tree: examples shown verbatim,
// every exported name and every log line of the library documented.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The tree is found from this file's own path: tests/ lies below the top.
fs::path source_root() { return fs::path(__FILE__).parent_path().parent_path(); }
fs::path man_dir() { return source_root() / "docs" / "man"; }

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<fs::path> files_in(const fs::path &dir, const std::string &extension) {
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto &entry : fs::directory_iterator(dir))
      if (entry.path().extension() == extension) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Text as it must stand inside a page's .EX block to be shown verbatim; the same
// rules as docs/cmake/roff_escape.cmake.
std::string roff_escape(std::string text) {
  replace_all(text, "\\", "\\e");
  replace_all(text, "-", "\\-");
  replace_all(text, "'", "\\(aq");
  replace_all(text, "`", "\\(ga");
  if (text.starts_with(".")) text.insert(0, "\\&");
  replace_all(text, "\n.", "\n\\&.");
  return text;
}

// The lines of a page from ".SH NAME" up to the section after SYNOPSIS.
std::string name_and_synopsis(const std::string &page) {
  size_t from = page.find(".SH NAME\n");
  if (from == std::string::npos) return {};
  size_t synopsis = page.find(".SH SYNOPSIS\n", from);
  if (synopsis == std::string::npos) synopsis = from;
  size_t to = page.find("\n.SH ", synopsis + 1);
  return page.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The names a page's NAME line lists before its "\-".
std::vector<std::string> names_of(const std::string &page) {
  std::vector<std::string> names;
  size_t at = page.find(".SH NAME\n");
  if (at == std::string::npos) return names;
  std::string line = page.substr(at + 9, page.find('\n', at + 9) - at - 9);
  line = line.substr(0, line.find(" \\-"));
  std::regex word("[A-Za-z_0-9]+");
  for (std::sregex_iterator it(line.begin(), line.end(), word), end; it != end; ++it)
    names.push_back(it->str());
  return names;
}

// The names the version scripts export: libquor.so's and the add-on's.
std::set<std::string> exported_names() {
  std::set<std::string> names;
  for (const fs::path &script :
       {source_root() / "src" / "quor.map", source_root() / "acl" / "quor_acl.map"}) {
    std::string map = read_file(script);
    size_t global = map.find("global:");
    std::string list = map.substr(global, map.find("local:") - global);
    std::regex symbol("([A-Za-z_][A-Za-z_0-9]*);");
    for (std::sregex_iterator it(list.begin(), list.end(), symbol), end; it != end; ++it)
      names.insert((*it)[1].str());
  }
  return names;
}

TEST(Docs, EveryExampleFileIsShownVerbatimOnItsPage) {
  auto examples = files_in(man_dir() / "examples", ".c");
  ASSERT_FALSE(examples.empty());
  for (const auto &example : examples) {
    SCOPED_TRACE(example.string());
    fs::path page = man_dir() / (example.stem().string() + ".3");
    ASSERT_TRUE(fs::exists(page)) << "no page for the example";
    std::string shown = ".EX\n" + roff_escape(read_file(example)) + ".EE\n";
    EXPECT_NE(read_file(page).find(shown), std::string::npos)
        << "the page's EXAMPLES differ from the file; paste it with the rules of roff_escape";
  }
}

TEST(Docs, DescriptionFormatPageShowsTheExampleDescriptionVerbatim) {
  std::string shown = ".EX\n" + roff_escape(read_file(source_root() / "examples" / "wifi.json")) + ".EE\n";
  EXPECT_NE(read_file(man_dir() / "quor-schema.5").find(shown), std::string::npos)
      << "quor-schema(5)'s EXAMPLE differs from examples/wifi.json; paste it with the rules of roff_escape";
}

TEST(Docs, EveryExportedNameHasAPageNamingItAndEveryNamedFunctionIsExported) {
  std::set<std::string> exported = exported_names();
  ASSERT_GT(exported.size(), 20u);
  std::string headings;
  std::set<std::string> named;
  for (const auto &page : files_in(man_dir(), ".3")) {
    std::string text = read_file(page);
    headings += name_and_synopsis(text);
    for (const auto &name : names_of(text))
      if (name != "libquor") named.insert(name);
  }
  for (const auto &name : exported) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::regex_search(headings, std::regex("\\b" + name + "\\b")))
        << "no page names it in NAME or SYNOPSIS";
  }
  for (const auto &name : named) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(exported.count(name)) << "a page's NAME line lists a name the library does not export";
  }
}

// A string literal's text, or the text of the file's `constexpr const char *name`.
std::string resolve(const std::string &token, const std::string &code) {
  if (token.starts_with("\"")) return token.substr(1, token.size() - 2);
  std::smatch m;
  std::regex constant("constexpr const char \\*" + token + "\\s*=\\s*\"([^\"]*)\"");
  return std::regex_search(code, m, constant) ? m[1].str() : std::string();
}

TEST(Docs, EveryLogLineOfTheLibraryIsDocumented) {
  std::string pages;
  for (const auto &page : files_in(man_dir(), ".3")) pages += read_file(page);
  // log_add(level, format, name, ...): the format and the name are literals or
  // constants of the file; a name passed in from a caller stays unknown.
  std::regex call("log_add\\(\\s*(kLog\\w+),\\s*(\"[^\"]*\"|\\w+),\\s*(\"[^\"]*\"|\\w+)");
  int found = 0;
  for (const auto &source : files_in(source_root() / "src", ".cpp")) {
    std::string code = read_file(source);
    for (std::sregex_iterator it(code.begin(), code.end(), call), end; it != end; ++it) {
      std::string format = resolve((*it)[2].str(), code);
      if (!format.starts_with("<%s>")) continue;
      ++found;
      std::string name = resolve((*it)[3].str(), code);
      std::string prefix = (*it)[1].str() == "kLogDebug" ? "DEBUG: " : "ERROR: ";
      // Pages show each line as a line of its own, with the function's name in
      // place of the first %s.
      std::string shown =
          name.empty() ? ">" + format.substr(4) : prefix + "<" + name + ">" + format.substr(4);
      SCOPED_TRACE(source.filename().string() + ": " + shown);
      EXPECT_NE(pages.find(roff_escape(shown) + "\n"), std::string::npos) << "no page shows this log line";
    }
  }
  EXPECT_GT(found, 25);
}

TEST(Docs, ReadmeShowsOnlyCodeThatIsInTheExamplesDirectory) {
  std::string readme = read_file(source_root() / "README.md");
  std::vector<std::string> programs;
  for (const auto &file : files_in(source_root() / "examples", ".c")) programs.push_back(read_file(file));
  int blocks = 0;
  const std::string open = "```c\n";
  for (size_t at = readme.find(open); at != std::string::npos; at = readme.find(open, at)) {
    at += open.size();
    size_t close = readme.find("```\n", at);
    ASSERT_NE(close, std::string::npos) << "an unclosed code block";
    std::string block = readme.substr(at, close - at);
    SCOPED_TRACE(block.substr(0, block.find('\n')));
    EXPECT_NE(std::find(programs.begin(), programs.end(), block), programs.end())
        << "a C block in README.md is not a copy of a file under examples/";
    ++blocks;
    at = close;
  }
  EXPECT_GE(blocks, 2) << "README.md shows a minimal server and client";
}

}  // namespace
