# The HTTP server: Boost.Asio and Beast (headers only, in .cpp files).
target_link_libraries(qiv_ui PRIVATE Boost::headers Threads::Threads)

# The page built into qiv_ui: page/ is turned into a source file whenever a
# file of it changes.
set(qiv_page_dir ${PROJECT_SOURCE_DIR}/page)
# index.html and the file viewers' frame are looked for at the top alone: a
# recursive look would also find the HTML files of the npm packages under
# node_modules.
file(GLOB_RECURSE qiv_page_files CONFIGURE_DEPENDS ${qiv_page_dir}/css/* ${qiv_page_dir}/js/*)
list(APPEND qiv_page_files ${qiv_page_dir}/index.html ${qiv_page_dir}/file_frame.html)
set(qiv_page_source ${CMAKE_CURRENT_BINARY_DIR}/embedded_page_files.cpp)
# The page's vendor libraries come from npm (page/node_modules, `npm ci` of
# scripts/install-deps) and are served under vendor/; a tree without them
# serves the page without them, which then shows answers as plain text.
set(qiv_page_vendor
  "vendor/marked.js=node_modules/marked/lib/marked.esm.js"
  "vendor/purify.js=node_modules/dompurify/dist/purify.es.mjs"
  "vendor/mermaid.min.js=node_modules/mermaid/dist/mermaid.min.js"
  "vendor/pdf.mjs=node_modules/pdfjs-dist/build/pdf.min.mjs"
  "vendor/pdf.worker.mjs=node_modules/pdfjs-dist/build/pdf.worker.min.mjs"
  "vendor/maplibre/maplibre-gl.mjs=node_modules/maplibre-gl/dist/maplibre-gl.mjs"
  "vendor/maplibre/maplibre-gl-worker.mjs=node_modules/maplibre-gl/dist/maplibre-gl-worker.mjs"
  "vendor/maplibre/maplibre-gl.css=node_modules/maplibre-gl/dist/maplibre-gl.css"
  "vendor/ifc/web-ifc-api.js=node_modules/web-ifc/web-ifc-api.js"
  "vendor/ifc/web-ifc.wasm=node_modules/web-ifc/web-ifc.wasm"
  "vendor/ifc/LICENSE.md=node_modules/web-ifc/LICENSE.md"
  "vendor/three/three.module.js=node_modules/three/build/three.module.js"
  "vendor/three/three.core.js=node_modules/three/build/three.core.js"
  "vendor/three/LICENSE=node_modules/three/LICENSE"
  "vendor/xterm/xterm.mjs=node_modules/@xterm/xterm/lib/xterm.mjs"
  "vendor/xterm/xterm.css=node_modules/@xterm/xterm/css/xterm.css"
  "vendor/xterm/addon-fit.mjs=node_modules/@xterm/addon-fit/lib/addon-fit.mjs")
set(qiv_page_vendor_files "")
foreach(entry IN LISTS qiv_page_vendor)
  string(REGEX REPLACE "^[^=]*=" "" from "${entry}")
  if(EXISTS ${qiv_page_dir}/${from})
    list(APPEND qiv_page_vendor_files ${qiv_page_dir}/${from})
  endif()
endforeach()
string(REPLACE ";" "," qiv_page_vendor_arg "${qiv_page_vendor}")
add_custom_command(
  OUTPUT ${qiv_page_source}
  COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${qiv_page_dir} -DOUT=${qiv_page_source} "-DVENDOR=${qiv_page_vendor_arg}"
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_page.cmake
  DEPENDS ${qiv_page_files} ${qiv_page_vendor_files} ${CMAKE_CURRENT_LIST_DIR}/embed_page.cmake
  COMMENT "Embedding the page")
target_sources(qiv_ui PRIVATE ${qiv_page_source})
# The assembler reads the files themselves, so the object depends on them.
set_source_files_properties(${qiv_page_source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON
                            OBJECT_DEPENDS "${qiv_page_files};${qiv_page_vendor_files}")

# The served program's own test runs the built program.
if(BUILD_TESTING)
  qiv_runs_built(qiv_ui_tests qiv-desktop)
  # The page test compares what is built in with the files themselves.
  target_compile_definitions(qiv_ui_tests PRIVATE QIV_PAGE_DIR="${qiv_page_dir}")
endif()
