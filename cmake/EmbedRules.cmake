# Build step (cmake -P): writes the table of embedded clean-up rule files, one entry per TOML file
# under RULES_DIR in byte order of its relative path, as raw string literals. The output is
# rewritten only when its text changes.
#
# Inputs: RULES_DIR, OUTPUT

set(delimiter "qf_rule_file")
file(GLOB_RECURSE rule_files LIST_DIRECTORIES false RELATIVE "${RULES_DIR}" "${RULES_DIR}/*.toml")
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
#include \"core/cleanup/rules/embedded_rule_files.hpp\"

namespace quillfern::core::cleanup::rules {

namespace {
constexpr EmbeddedRuleFile files[${count}] = {
${entries}};
}  // namespace

std::span<const EmbeddedRuleFile> embedded_rule_files() { return files; }

}  // namespace quillfern::core::cleanup::rules
")

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
