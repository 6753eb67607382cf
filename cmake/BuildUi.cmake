# Run by astel_embed_ui at build time: vite build into DIST, then gzip each of FILES into GEN.
# Again when the lock file changed since the last install (a new package).
if(NOT EXISTS ${UI_DIR}/node_modules/.package-lock.json OR
   ${UI_DIR}/package-lock.json IS_NEWER_THAN ${UI_DIR}/node_modules/.package-lock.json)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
# The feedback address is a build setting (empty: the feedback message opens without a recipient).
set(ENV{VITE_ASTEL_FEEDBACK_ADDRESS} "${FEEDBACK_ADDRESS}")
execute_process(COMMAND ${NPM} run build -- --outDir ${DIST} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the interface build failed")
endif()

file(GLOB_RECURSE produced RELATIVE ${DIST} ${DIST}/*)
list(SORT produced)
set(expected ${FILES})
list(SORT expected)
if(NOT produced STREQUAL expected)
  message(FATAL_ERROR "the interface build must produce exactly: ${expected}; it produced: ${produced}")
endif()

foreach(f ${FILES})
  get_filename_component(dir ${GEN}/${f} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND gzip -9 -n -c ${DIST}/${f} OUTPUT_FILE ${GEN}/${f}.gz.tmp RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${f}")
  endif()
  file(RENAME ${GEN}/${f}.gz.tmp ${GEN}/${f}.gz)
endforeach()
