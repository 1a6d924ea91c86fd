# Builds help_text.h: the footers of `pelmora-track --help` (help.txt) and
# of `pelmora-track report --help` (report-help.txt) as string constants,
# each without its file's last newline.
# cmake -DSOURCE_DIR=... -DOUTPUT=... -P embed_help.cmake
set(delimiter "pelmora_help")
set(header "// Generated from tools/cli/help.txt and report-help.txt.\n#pragma once\n#include <string_view>\n")
string(APPEND header "namespace pelmora_tool {\n")
foreach(entry "kHelpFooter:help.txt" "kReportHelpFooter:report-help.txt")
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 constant)
  list(GET entry 1 name)
  file(READ ${SOURCE_DIR}/${name} text)
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the string delimiter )${delimiter}\"")
  endif()
  string(APPEND header "inline constexpr std::string_view ${constant} = R\"${delimiter}(${text})${delimiter}\";\n")
endforeach()
string(APPEND header "}\n")
file(WRITE ${OUTPUT}.tmp "${header}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
