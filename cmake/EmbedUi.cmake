# astel_embed_ui(<target> <ui dir>): builds the interface with Vite into the build tree, gzips each output
# file and compiles the results into the static library <target>, with a table of path, content type and
# compressed bytes. src/shell/assets.cpp reads the table.

find_package(ZLIB REQUIRED)

# The interface is exactly these files (fixed names, one script, one style sheet).
set(ASTEL_UI_FILES index.html assets/index.js assets/index.css)
set(ASTEL_FEEDBACK_ADDRESS "" CACHE STRING "Address the settings' feedback button writes to (empty: none)")

function(astel_embed_ui target uidir)
  find_program(ASTEL_NPM npm REQUIRED)
  set(dist ${CMAKE_BINARY_DIR}/ui-dist)
  set(gen ${CMAKE_BINARY_DIR}/generated/ui)
  file(MAKE_DIRECTORY ${gen})

  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${uidir}/src/* ${uidir}/public/*)
  list(APPEND inputs ${uidir}/index.html ${uidir}/vite.config.ts ${uidir}/tsconfig.json
       ${uidir}/package.json ${uidir}/package-lock.json ${CMAKE_SOURCE_DIR}/LICENSE)

  set(gz_files "")
  set(blob_sources "")
  set(table "")
  set(rows "")
  set(i 0)
  foreach(f ${ASTEL_UI_FILES})
    set(gz ${gen}/${f}.gz)
    list(APPEND gz_files ${gz})
    set(src ${gen}/blob_${i}.cpp)
    astel_embed_blob(${src} astel_ui_blob_${i} ${gz})
    set_source_files_properties(${src} PROPERTIES OBJECT_DEPENDS ${gz})
    list(APPEND blob_sources ${src})
    if(f MATCHES "\\.html$")
      set(type "text/html; charset=utf-8")
    elseif(f MATCHES "\\.js$")
      set(type "text/javascript; charset=utf-8")
    elseif(f MATCHES "\\.css$")
      set(type "text/css; charset=utf-8")
    else()
      set(type "application/octet-stream")
    endif()
    string(APPEND table "extern \"C\" const unsigned char astel_ui_blob_${i}[];\n")
    string(APPEND table "extern \"C\" const unsigned long astel_ui_blob_${i}_size;\n")
    set(rows "${rows}  {\"/${f}\", \"${type}\", astel_ui_blob_${i}, &astel_ui_blob_${i}_size},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  file(WRITE ${gen}/table.cpp.in "// generated: the embedded interface files
#include \"shell/asset_table.h\"
${table}
namespace astel::detail {
const AssetEntry kAssetTable[] = {
${rows}};
const unsigned long kAssetCount = ${i};
}  // namespace astel::detail
")
  configure_file(${gen}/table.cpp.in ${gen}/table.cpp COPYONLY)

  add_custom_command(OUTPUT ${gz_files}
    COMMAND ${CMAKE_COMMAND} -DNPM=${ASTEL_NPM} -DUI_DIR=${uidir} -DDIST=${dist} -DGEN=${gen}
            "-DFEEDBACK_ADDRESS=${ASTEL_FEEDBACK_ADDRESS}"
            "-DFILES=${ASTEL_UI_FILES}" -P ${CMAKE_SOURCE_DIR}/cmake/BuildUi.cmake
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/BuildUi.cmake
    COMMENT "Building the interface with Vite"
    VERBATIM)

  add_library(${target} STATIC ${blob_sources} ${gen}/table.cpp ${CMAKE_SOURCE_DIR}/src/shell/assets.cpp)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ZLIB::ZLIB)
endfunction()
