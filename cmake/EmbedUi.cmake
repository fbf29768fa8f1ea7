# Build step (cmake -P): builds the web UI when it can, then turns its output (or the placeholder
# page) into the generated asset table. A missing or failing UI build never fails the C++ build:
# the last good ui/dist is used, else the placeholder page that says the UI is not built.
#
# Inputs: UI_DIR, PLACEHOLDER_DIR, GENERATOR, OUTPUT, NPM (may be empty)

set(dist "${UI_DIR}/dist")

if(EXISTS "${UI_DIR}/package.json" AND EXISTS "${UI_DIR}/node_modules" AND NPM)
  set(needs_build FALSE)
  if(NOT EXISTS "${dist}/index.html")
    set(needs_build TRUE)
  else()
    file(GLOB_RECURSE ui_sources LIST_DIRECTORIES false "${UI_DIR}/src/*" "${UI_DIR}/public/*")
    file(GLOB ui_top_files LIST_DIRECTORIES false "${UI_DIR}/index.html" "${UI_DIR}/package.json"
      "${UI_DIR}/package-lock.json" "${UI_DIR}/vite.config.*" "${UI_DIR}/tsconfig*.json")
    set(ui_inputs ${ui_sources} ${ui_top_files})
    foreach(input IN LISTS ui_inputs)
      if("${input}" IS_NEWER_THAN "${dist}/index.html")
        set(needs_build TRUE)
        break()
      endif()
    endforeach()
  endif()
  if(needs_build)
    message(STATUS "Building the web UI (npm run build)")
    execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE npm_result)
    if(NOT npm_result EQUAL 0)
      message(WARNING "The web UI build failed (${npm_result}); embedding the last good build or the placeholder page")
    endif()
  endif()
endif()

if(EXISTS "${dist}/index.html")
  set(source_dir "${dist}")
  set(origin "ui/dist")
else()
  set(source_dir "${PLACEHOLDER_DIR}")
  set(origin "placeholder")
endif()

execute_process(COMMAND "${GENERATOR}" "${source_dir}" "${OUTPUT}" "${origin}" RESULT_VARIABLE gen_result)
if(NOT gen_result EQUAL 0)
  message(FATAL_ERROR "generating the embedded asset table failed")
endif()
