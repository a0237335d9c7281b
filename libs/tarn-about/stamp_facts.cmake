# Writes the About facts of one build into a C++ header. Run on every build (not when CMake configures), so
# that a build after a commit or an edit never reports the commit, count or time of an earlier one:
#
#   cmake -DTREE=<source tree> -DOUTPUT=<header> -DGIT=<git or empty> -DSUITE_VERSION=<v> -DRELEASE=<name>
#         -DTARGET=<triple> -DPROFILE=<profile> -P stamp_facts.cmake
#
# The header is rewritten only when its content changes, so an unchanged tree rebuilds nothing. For the
# same reason the build time is kept from the previous stamp while the tree is exactly as it was then
# (same commit, same uncommitted changes, same untracked files): the program built from it has not changed.
# When the tree's state cannot be read (no history, git failing) every build takes a fresh time.
# The clock honours SOURCE_DATE_EPOCH, as string(TIMESTAMP) does.
cmake_minimum_required(VERSION 3.25)

foreach(required TREE OUTPUT)
  if(NOT ${required})
    message(FATAL_ERROR "stamp_facts.cmake needs -D${required}=...")
  endif()
endforeach()

# A build started from inside a git hook or `git rebase --exec` inherits variables that would point git
# at another repository or index than the tree's own.
foreach(variable GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_OBJECT_DIRECTORY GIT_ALTERNATE_OBJECT_DIRECTORIES
                 GIT_COMMON_DIR GIT_NAMESPACE GIT_PREFIX)
  unset(ENV{${variable}})
endforeach()
# Untranslated messages: a problem report is read by the people who wrote the program.
set(ENV{LC_ALL} C)
set(ENV{TZ} UTC)

set(build "")
set(commit "")
set(commit_date "")
set(modified false)
set(state "")
set(tree_state "")
set(failure "")

# Runs git in the tree; on failure leaves its own text (or a description) in `failure`.
function(run_git out)
  execute_process(COMMAND "${GIT}" --no-optional-locks -C "${TREE}" ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE error)
  set(${out} "${text}" PARENT_SCOPE)
  if(NOT rc EQUAL 0)
    string(STRIP "${error}" error)
    if(error STREQUAL "")
      set(error "git ${ARGV1} ended with ${rc}")
    endif()
    set(failure "${error}" PARENT_SCOPE)
  endif()
endfunction()

if(NOT EXISTS "${TREE}/.git")
  # An exported tree (a release archive, `git archive`): checked first, because git itself would look
  # upwards and describe whatever repository the tree happens to be unpacked inside.
  set(state "no git history")
elseif(NOT GIT OR NOT EXISTS "${GIT}")
  set(failure "git was not found")
else()
  execute_process(COMMAND "${GIT}" --no-optional-locks -C "${TREE}" rev-parse --verify -q HEAD
    RESULT_VARIABLE rc OUTPUT_VARIABLE head ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(STRIP "${error}" error)
  if(NOT rc EQUAL 0 AND error STREQUAL "")
    set(state "no git history")  # a repository without its first commit
  elseif(NOT rc EQUAL 0)
    set(failure "${error}")
  else()
    run_git(commit rev-parse --short=8 HEAD)
    if(failure STREQUAL "")
      run_git(shallow rev-parse --is-shallow-repository)
    endif()
    # A shallow clone's count is not the number of commits behind HEAD, and would go down, not up.
    if(failure STREQUAL "" AND NOT shallow MATCHES "true")
      run_git(build rev-list --count HEAD)
    endif()
    if(failure STREQUAL "")
      run_git(commit_date show -s --no-show-signature --date=format-local:%Y-%m-%dT%H:%M:%SZ --format=%cd HEAD)
    endif()
    if(failure STREQUAL "")
      run_git(changes diff HEAD --binary --no-color --no-ext-diff --no-textconv)
    endif()
    if(failure STREQUAL "")
      run_git(untracked -c core.quotePath=false ls-files --others --exclude-standard)
    endif()
    if(failure STREQUAL "")
      string(STRIP "${commit}" commit)
      string(STRIP "${build}" build)
      string(STRIP "${commit_date}" commit_date)
      if(changes STREQUAL "")
        set(state "clean")
      else()
        set(modified true)
        set(state "modified")
      endif()
      # Untracked files do not make the commit wrong, but they may be part of what was built: their
      # content counts for the build time. A name git has to quote cannot be hashed by name; the tree's
      # state is then unknown and the time is fresh.
      set(untracked_content "")
      set(state_known TRUE)
      if(NOT untracked STREQUAL "")
        execute_process(COMMAND "${GIT}" -C "${TREE}" -c core.quotePath=false ls-files --others --exclude-standard
                        COMMAND "${GIT}" -C "${TREE}" hash-object --stdin-paths
          WORKING_DIRECTORY "${TREE}" RESULTS_VARIABLE results OUTPUT_VARIABLE untracked_content ERROR_QUIET)
        if(NOT results STREQUAL "0;0")
          set(state_known FALSE)
        endif()
      endif()
      if(state_known)
        string(SHA256 tree_state "${head}\n${changes}\n${untracked}\n${untracked_content}\n${SUITE_VERSION}\n${RELEASE}\n${TARGET}\n${PROFILE}")
      endif()
    endif()
  endif()
endif()

if(NOT failure STREQUAL "")
  set(build "")
  set(commit "")
  set(commit_date "")
  set(modified false)
  set(state "git failed: ${failure}")
  set(tree_state "")
endif()

string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
if(NOT tree_state STREQUAL "" AND EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" previous_state REGEX "^// tree state: ")
  file(STRINGS "${OUTPUT}" previous_built REGEX "kBuilt = ")
  if(previous_state STREQUAL "// tree state: ${tree_state}" AND previous_built MATCHES "kBuilt = \"([0-9T:Z-]+)\"")
    set(built "${CMAKE_MATCH_1}")
  endif()
endif()

# A C++ string literal holding exactly the bytes of `value`, whatever they are (a git error may carry
# quotes, backslashes, line breaks or bytes of a path in any encoding): printable ASCII as it is, the
# rest as octal escapes, which unlike hexadecimal ones cannot swallow the character after them. Question
# marks are escaped too: "??=" would be a trigraph to a compiler that still knows them, and warns here.
function(c_literal out value)
  string(HEX "${value}" hex)
  string(LENGTH "${hex}" length)
  set(literal "\"")
  set(index 0)
  while(index LESS length)
    string(SUBSTRING "${hex}" ${index} 2 pair)
    math(EXPR code "0x${pair}")
    if(code EQUAL 34 OR code EQUAL 92 OR code EQUAL 63)
      string(ASCII ${code} char)
      string(APPEND literal "\\${char}")
    elseif(code EQUAL 10)
      string(APPEND literal "\\n")
    elseif(code GREATER_EQUAL 32 AND code LESS 127)
      string(ASCII ${code} char)
      string(APPEND literal "${char}")
    else()
      math(EXPR high "${code} / 64")
      math(EXPR middle "(${code} / 8) % 8")
      math(EXPR low "${code} % 8")
      string(APPEND literal "\\${high}${middle}${low}")
    endif()
    math(EXPR index "${index} + 2")
  endwhile()
  set(${out} "${literal}\"" PARENT_SCOPE)
endfunction()

if(NOT tree_state STREQUAL "")
  set(header "// tree state: ${tree_state}\n")
else()
  set(header "// tree state: unknown\n")
endif()
string(PREPEND header "// Written by stamp_facts.cmake on every build; do not edit.\n")
string(APPEND header "#pragma once\n\nnamespace tarn_about::build_facts {\n")
foreach(pair "kSuiteVersion;SUITE_VERSION" "kRelease;RELEASE" "kBuild;build" "kCommit;commit"
             "kCommitDate;commit_date" "kGitState;state" "kBuilt;built" "kTarget;TARGET" "kProfile;PROFILE")
  list(GET pair 0 name)
  list(GET pair 1 variable)
  c_literal(literal "${${variable}}")
  string(APPEND header "inline constexpr const char* ${name} = ${literal};\n")
endforeach()
string(APPEND header "inline constexpr bool kModified = ${modified};\n}  // namespace tarn_about::build_facts\n")

set(current "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" current)
endif()
if(NOT current STREQUAL header)
  get_filename_component(folder "${OUTPUT}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(WRITE "${OUTPUT}.new" "${header}")
  file(RENAME "${OUTPUT}.new" "${OUTPUT}")
endif()
