# Compiles files into the binary with .incbin, so no generated C array has to be parsed.

# astel_embed_blob(<out.cpp> <symbol> <file>) writes a source that defines
#   extern "C" const unsigned char <symbol>[]; extern "C" const unsigned long <symbol>_size;
function(astel_embed_blob out symbol file)
  file(WRITE ${out}.in
"// generated: embeds ${file}
asm(\".section .rodata\\n\"
    \".global ${symbol}\\n\"
    \".balign 16\\n\"
    \"${symbol}:\\n\"
    \".incbin \\\"${file}\\\"\\n\"
    \".byte 0\\n\"
    \".global ${symbol}_end\\n\"
    \"${symbol}_end:\\n\"
    \".previous\\n\");
extern \"C\" const unsigned char ${symbol}[];
extern \"C\" const unsigned char ${symbol}_end[];
extern \"C\" const unsigned long ${symbol}_size = static_cast<unsigned long>(${symbol}_end - ${symbol}) - 1;
")
  configure_file(${out}.in ${out} COPYONLY)
endfunction()

# The Mozilla roots as Debian ships them, joined into one PEM at build time.
function(astel_embed_trust_roots target)
  set(pem ${CMAKE_BINARY_DIR}/generated/mozilla_roots.pem)
  file(GLOB roots /usr/share/ca-certificates/mozilla/*.crt)
  if(NOT roots)
    message(FATAL_ERROR "no Mozilla roots in /usr/share/ca-certificates/mozilla (install ca-certificates)")
  endif()
  list(SORT roots)
  add_custom_command(OUTPUT ${pem}
    COMMAND ${CMAKE_COMMAND} -E cat ${roots} > ${pem}
    DEPENDS ${roots}
    COMMENT "Joining the Mozilla trust roots")
  set(src ${CMAKE_BINARY_DIR}/generated/mozilla_roots.cpp)
  astel_embed_blob(${src} astel_mozilla_roots_pem ${pem})
  set_source_files_properties(${src} PROPERTIES OBJECT_DEPENDS ${pem})
  add_library(${target} STATIC ${src})
endfunction()

# astel_embed_ui(<target> <ui dir>) is defined with the interface build below.
include(${CMAKE_CURRENT_LIST_DIR}/EmbedUi.cmake OPTIONAL RESULT_VARIABLE ASTEL_HAVE_EMBED_UI)
if(NOT ASTEL_HAVE_EMBED_UI)
  function(astel_embed_ui target dir)
    add_library(${target} INTERFACE)
  endfunction()
endif()
