# Writes OUT, a source defining quenlatch::base::Commit() as the commit the
# tree was built from ("-dirty" when tracked files differ from it), and
# leaves OUT untouched when that has not changed, so that a build after a
# commit relinks the programs and nothing more. Outside a git checkout the
# commit is empty and `quenlatch version` prints the version alone.
execute_process(COMMAND git -C "${SOURCE}" rev-parse --short=12 HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0)
  set(commit "")
else()
  execute_process(COMMAND git -C "${SOURCE}" diff --quiet HEAD -- RESULT_VARIABLE dirty ERROR_QUIET)
  if(dirty EQUAL 1)
    string(APPEND commit "-dirty")
  endif()
endif()
set(text "#include \"base/version.h\"\n\nstd::string_view quenlatch::base::Commit() { return \"${commit}\"; }\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUT}" "${text}")
endif()
