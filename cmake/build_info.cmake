# Writes build_info.h with the revision, dirty flag and commit time of the
# source tree, or "dev build" when git cannot tell. Run at every build; the
# file is rewritten only when its content changes, so nothing recompiles
# needlessly.
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rev_rc ERROR_QUIET)
set(dirty "false")
set(commit_time "")
if(rev_rc EQUAL 0 AND rev)
  execute_process(COMMAND git status --porcelain --untracked-files=no
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE status ERROR_QUIET)
  if(status)
    set(dirty "true")
  endif()
  execute_process(COMMAND git show -s --format=%cI HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE commit_time
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  set(rev "")
endif()
set(content "// Generated at build time; do not edit.
#pragma once
namespace vellicor::build {
inline constexpr const char kRevision[] = \"${rev}\";
inline constexpr bool kDirty = ${dirty};
inline constexpr const char kCommitTime[] = \"${commit_time}\";
}  // namespace vellicor::build
")
set(out ${OUTPUT_DIR}/build_info.h)
if(EXISTS ${out})
  file(READ ${out} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(MAKE_DIRECTORY ${OUTPUT_DIR})
  file(WRITE ${out} "${content}")
endif()
