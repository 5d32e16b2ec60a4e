# roff_escape(<var> <text>): <text> as it must stand in a page's .EX block to be
# shown verbatim. The same rules as tests/docs_test.cpp applies to example files.
function(roff_escape var text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REPLACE "'" "\\(aq" text "${text}")
  string(REPLACE "`" "\\(ga" text "${text}")
  string(REGEX REPLACE "(^|\n)\\." "\\1\\\\&." text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()
