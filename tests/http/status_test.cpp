/*
 * Compares the library's reason phrases with a tab-separated list read from the source tree, row
 * by row and in the same order. It then checks that a status text is the code, a space and the
 * phrase, with a fixed placeholder for codes that have no phrase, such as 299, 306 and 599.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "http/status.h"

namespace quillfern::http {
namespace {

TEST(ReasonPhrases, TableMatchesTheReferenceList) {
  // The list lives in the source tree: a clone holds everything its tests read.
  const std::filesystem::path source = QUILLFERN_SOURCE_DIR;
  std::ifstream in(source / "tests" / "http" / "data" / "http-reason-phrases.tsv");
  ASSERT_TRUE(in.is_open()) << "reference list of reason phrases not found";
  std::vector<std::pair<int, std::string>> reference;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The first tab splits the row, so a later tab would stay in the phrase.
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    reference.emplace_back(std::stoi(line.substr(0, tab)), line.substr(tab + 1));
  }
  const auto& table = reason_phrase_table();
  // Must stop the test on a mismatch, because the loop below indexes both lists with one counter.
  ASSERT_EQ(table.size(), reference.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].first, reference[i].first);
    EXPECT_EQ(std::string(table[i].second), reference[i].second) << table[i].first;
  }
}

TEST(StatusText, FullForms) {
  struct Case {
    int code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {503, "503 Service Unavailable"},
      {404, "404 Not Found"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {203, "203 Non Authoritative Information"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {306, "306 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.text);
}

}  // namespace
}  // namespace quillfern::http
