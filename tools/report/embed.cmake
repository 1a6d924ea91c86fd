# Builds report_page.h: page.html with page.css and page.js put in place of
# its /*@STYLE@*/ and /*@SCRIPT@*/ marks, as one string constant.
# cmake -DSOURCE_DIR=... -DOUTPUT=... -P embed.cmake
file(READ ${SOURCE_DIR}/page.html page)
file(READ ${SOURCE_DIR}/page.css style)
file(READ ${SOURCE_DIR}/page.js script)
string(REPLACE "/*@STYLE@*/" "${style}" page "${page}")
string(REPLACE "/*@SCRIPT@*/" "${script}" page "${page}")
set(delimiter "pelmora_page")
string(FIND "${page}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the report page contains the string delimiter )${delimiter}\"")
endif()
foreach(mark "@@DATA@@" "@@RUN@@" "@@BACKGROUND@@")
  string(FIND "${page}" "${mark}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the report page lacks the mark ${mark}")
  endif()
endforeach()
file(WRITE ${OUTPUT}.tmp
  "// Generated from tools/report/page.html, page.css and page.js.\n"
  "#pragma once\n#include <string_view>\n"
  "namespace pelmora_tool {\n"
  "inline constexpr std::string_view kReportPage = R\"${delimiter}(${page})${delimiter}\";\n"
  "}\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
