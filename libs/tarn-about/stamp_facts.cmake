# Writes the About facts of one build into a C++ header. Run on every build (not when CMake configures), so
# that a build after a commit or an edit never reports the commit, count or time of an earlier one:
#
#   cmake -DTREE=<source tree> -DOUTPUT=<header> -DGIT=<git or empty> -DSUITE_VERSION=<v> -DRELEASE=<name>
#         -DTARGET=<triple> -DPROFILE=<profile> [-DGIT_TIMEOUT=<seconds>] -P stamp_facts.cmake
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
# A git that never ends (a hung network file system, a credential prompt, a broken wrapper) must not
# hold the build: each call gets this long, and one that takes longer is a failing git.
if(NOT GIT_TIMEOUT)
  set(GIT_TIMEOUT 120)
endif()

set(build "")
set(commit "")
set(commit_date "")
set(modified false)
set(state "")
set(tree_state "")
set(failure "")

# The description of a git call that ran out of time (execute_process reports it in place of a status).
function(timed_out out rc command)
  if(rc MATCHES "timeout")
    set(${out} "git ${command} did not finish within ${GIT_TIMEOUT} seconds" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Runs git in the tree; on failure leaves its own text (or a description) in `failure`.
function(run_git out)
  execute_process(COMMAND "${GIT}" --no-optional-locks -C "${TREE}" ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE error TIMEOUT ${GIT_TIMEOUT})
  set(${out} "${text}" PARENT_SCOPE)
  timed_out(late "${rc}" "${ARGV1}")
  if(NOT late STREQUAL "")
    set(failure "${late}" PARENT_SCOPE)
  elseif(NOT rc EQUAL 0)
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
    RESULT_VARIABLE rc OUTPUT_VARIABLE head ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE TIMEOUT ${GIT_TIMEOUT})
  string(STRIP "${error}" error)
  timed_out(late "${rc}" rev-parse)
  if(NOT late STREQUAL "")
    set(failure "${late}")
  elseif(NOT rc EQUAL 0 AND error STREQUAL "")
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
          WORKING_DIRECTORY "${TREE}" RESULTS_VARIABLE results OUTPUT_VARIABLE untracked_content ERROR_QUIET
          TIMEOUT ${GIT_TIMEOUT})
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
# In time linear in the text (a message of megabytes must not hold the build): every byte becomes a
# token of a control character and its two hex digits, then each of the 256 tokens is replaced in one
# pass. No replacement holds a control character, so no pass can match what an earlier one wrote.
function(c_literal out value)
  string(HEX "${value}" hex)
  string(ASCII 1 mark)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "${mark}\\1" tokens "${hex}")
  foreach(code RANGE 255)
    math(EXPR high "${code} / 16")
    math(EXPR low "${code} % 16")
    string(SUBSTRING "0123456789abcdef" ${high} 1 first)
    string(SUBSTRING "0123456789abcdef" ${low} 1 second)
    if(code EQUAL 34 OR code EQUAL 92 OR code EQUAL 63)
      string(ASCII ${code} char)
      set(replacement "\\${char}")
    elseif(code EQUAL 10)
      set(replacement "\\n")
    elseif(code GREATER_EQUAL 32 AND code LESS 127)
      string(ASCII ${code} replacement)
    else()
      math(EXPR a "${code} / 64")
      math(EXPR b "(${code} / 8) % 8")
      math(EXPR c "${code} % 8")
      set(replacement "\\${a}${b}${c}")
    endif()
    string(REPLACE "${mark}${first}${second}" "${replacement}" tokens "${tokens}")
  endforeach()
  set(${out} "\"${tokens}\"" PARENT_SCOPE)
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
