# Build step (cmake -P): writes the table of embedded rule files, one entry per TOML file under
# RULES_DIR in byte order of its relative path, as raw string literals. The output is rewritten
# only when its text changes.
#
# Inputs: RULES_DIR, OUTPUT; optional, for a catalogue other than the standard clean-up rules:
# EXCLUDE (a subfolder of RULES_DIR left out), HEADER, NAMESPACE, ENTRY_TYPE, FUNCTION.
if(NOT DEFINED HEADER)
  set(HEADER "core/cleanup/rules/embedded_rule_files.hpp")
  set(NAMESPACE "quillfern::core::cleanup::rules")
  set(ENTRY_TYPE "EmbeddedRuleFile")
  set(FUNCTION "embedded_rule_files")
endif()

set(delimiter "qf_rule_file")
file(GLOB_RECURSE rule_files LIST_DIRECTORIES false RELATIVE "${RULES_DIR}" "${RULES_DIR}/*.toml")
if(DEFINED EXCLUDE)
  list(FILTER rule_files EXCLUDE REGEX "^${EXCLUDE}/")
endif()
list(SORT rule_files COMPARE STRING CASE SENSITIVE)

set(entries "")
foreach(relative IN LISTS rule_files)
  file(READ "${RULES_DIR}/${relative}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "rules/${relative} holds the embedding delimiter")
  endif()
  string(APPEND entries "    {\"${relative}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()
list(LENGTH rule_files count)

set(content "// Generated from rules/ by cmake/EmbedRules.cmake; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

namespace {
constexpr ${ENTRY_TYPE} files[${count}] = {
${entries}};
}  // namespace

std::span<const ${ENTRY_TYPE}> ${FUNCTION}() { return files; }

}  // namespace ${NAMESPACE}
")

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
