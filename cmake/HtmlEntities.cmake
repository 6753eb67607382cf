# astel_generate_html_entities(<target> <dir>): compiles into <target> the table of HTML's named
# character references, generated in the build tree from <dir>/html_entities.txt.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(astel_generate_html_entities target dir)
  set(gen ${CMAKE_BINARY_DIR}/generated/${dir})
  file(MAKE_DIRECTORY ${gen})
  set(script ${CMAKE_SOURCE_DIR}/${dir}/gen_html_entities.py)
  set(list ${CMAKE_SOURCE_DIR}/${dir}/html_entities.txt)
  add_custom_command(OUTPUT ${gen}/html_entities.cpp
    COMMAND Python3::Interpreter ${script} ${list} ${gen}/html_entities.cpp
    DEPENDS ${script} ${list}
    COMMENT "Generating the HTML entity table"
    VERBATIM)
  target_sources(${target} PRIVATE ${gen}/html_entities.cpp)
endfunction()
