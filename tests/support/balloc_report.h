// The balloc stand-in's leak report, read back line by line.
#ifndef QUOR_TEST_BALLOC_REPORT_H
#define QUOR_TEST_BALLOC_REPORT_H

#include <stdio.h>

#include <string>
#include <vector>

#include "balloc.h"

namespace quor_test {

// One string per live block, as balloc_report writes them ("file:line N bytes").
// `counted` receives balloc_report's own result when not NULL.
inline std::vector<std::string> balloc_report_lines(size_t *counted = nullptr) {
  std::vector<std::string> lines;
  FILE *f = tmpfile();
  if (f == nullptr) return lines;
  size_t n = balloc_report(fileno(f));
  if (counted != nullptr) *counted = n;
  rewind(f);
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(s);
  }
  fclose(f);
  return lines;
}

}  // namespace quor_test

#endif  // QUOR_TEST_BALLOC_REPORT_H
