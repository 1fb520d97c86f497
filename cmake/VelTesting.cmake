# vel_add_gtest(NAME TIER host|win|e2e SOURCES ... [LIBS ...] [PROPERTIES ...])
# One GoogleTest binary of a tier; its cases are listed by CTest when the tier
# runs (under Wine for the win and e2e tiers), each labelled with its tier.
# Tests that use the Wine prefix's device pipe, token mutex or the token tool's
# registry key take RESOURCE_LOCK token_session (one name: the discovered
# cases can carry only one lock); those that show windows take x_display.
#
# The win64 tree's tests run in the same CTest run as the win tree's, in a
# Wine prefix of their own (build/wineprefix64, with a wineserver of its
# own): their names begin with win64. and e2e64., and the session lock and the fixtures they name carry the suffix of
# VEL_ARCH, so that each tree holds and sets up only its own. The display
# (x_display) is one for both.
include(GoogleTest)

if(VEL_WIN64)
  set(VEL_ARCH 64)
else()
  set(VEL_ARCH "")
endif()
set(VEL_SESSION token_session${VEL_ARCH})
# The property of a 64-bit test that runs the 32-bit build's programs beside
# its own: VEL_WIN32_BIN names their folder.
set(VEL_WIN32_BIN_PROPERTY)
if(VEL_WIN64)
  set(VEL_WIN32_BIN_PROPERTY ENVIRONMENT "VEL_WIN32_BIN=Z:${VELCSP_WIN32_BIN}")
endif()

function(vel_add_gtest name)
  cmake_parse_arguments(T "" "TIER" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main)
  gtest_discover_tests(${name}
    TEST_PREFIX "${T_TIER}${VEL_ARCH}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_TIER} ${T_PROPERTIES})
endfunction()

# vel_script_test(NAME COMMAND ...)
# A test that runs a command other than a test program (a shell script that
# starts Windows programs itself); in the win64 tree, in the 64-bit prefix.
# Its name (TIER${VEL_ARCH}.REST) and properties are the caller's.
function(vel_script_test name)
  cmake_parse_arguments(T "" "" "COMMAND" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  if(VEL_WIN64)
    set(prefix ${CMAKE_SOURCE_DIR}/build/wineprefix64)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "WINEPREFIX=${prefix};VEL_WINEPREFIX=${prefix}")
  endif()
endfunction()
