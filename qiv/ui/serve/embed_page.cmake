# cmake -DPAGE_DIR=... -DOUT=... [-DVENDOR=served=from,...] -P embed_page.cmake
# Writes a C++ source holding the page's files (index.html, file_frame.html,
# css/, js/) and the vendor files that exist, each served under its own path
# and read from PAGE_DIR/from, for embedded_page_files(), sorted by the served path.
#
# The bytes are not spelled out in the source: the assembler includes each
# file as it is (.incbin), so a vendor library of megabytes costs the
# compiler nothing. Each file's digest stands in the assembler text, so a
# changed file changes the source and no compiler cache hands back an
# object built from the old bytes.
#
# Only index.html and file_frame.html at the top are the page's: a recursive
# look for them would also find the HTML files of the npm packages under
# node_modules.
file(GLOB_RECURSE page_files RELATIVE ${PAGE_DIR} ${PAGE_DIR}/css/* ${PAGE_DIR}/js/*)
foreach(top index.html file_frame.html)
  if(EXISTS ${PAGE_DIR}/${top})
    list(APPEND page_files ${top})
  endif()
endforeach()
set(served_paths "")
foreach(f IN LISTS page_files)
  list(APPEND served_paths ${f})
  set("from_${f}" ${f})
endforeach()
string(REPLACE "," ";" vendor "${VENDOR}")
foreach(entry IN LISTS vendor)
  string(REGEX REPLACE "=.*$" "" served "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" from "${entry}")
  if(EXISTS ${PAGE_DIR}/${from})
    list(APPEND served_paths ${served})
    set("from_${served}" ${from})
  endif()
endforeach()
list(SORT served_paths)

set(assembly "")
set(symbols "")
set(table "")
set(i 0)
foreach(served IN LISTS served_paths)
  set(file "${PAGE_DIR}/${from_${served}}")
  file(SIZE "${file}" size)
  file(SHA256 "${file}" digest)
  string(APPEND assembly "    \"  .balign 16\\n\"\n")
  string(APPEND assembly "    \"qiv_page_file${i}:  /* ${digest} */\\n\"\n")
  string(APPEND assembly "    \"  .incbin \\\"${file}\\\"\\n\"\n")
  string(APPEND assembly "    \"  .byte 0\\n\"\n")
  string(APPEND symbols "extern \"C\" const char qiv_page_file${i}[];\n")
  string(APPEND table "    EmbeddedFile{\"${served}\", std::string_view(qiv_page_file${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(body "// Generated from page/ by embed_page.cmake; do not edit.\n#include \"qiv/ui/serve/page_assets.hpp\"\n\n")
string(APPEND body "__asm__(\n    \"  .pushsection .rodata.qiv_page, \\\"a\\\"\\n\"\n${assembly}    \"  .popsection\\n\");\n\n")
string(APPEND body "${symbols}\nnamespace qiv::ui {\nnamespace {\n")
string(APPEND body "constexpr EmbeddedFile kFiles[] = {\n${table}};\n}  // namespace\n\n")
string(APPEND body "std::span<const EmbeddedFile> embedded_page_files() { return kFiles; }\n\n}  // namespace qiv::ui\n")
file(WRITE ${OUT}.new "${body}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
