# vel_add_gtest(NAME TIER host|win|e2e SOURCES ... [LIBS ...] [PROPERTIES ...])
# One GoogleTest binary of a tier; its cases are listed by CTest when the tier
# runs (under Wine for the win and e2e tiers), each labelled with its tier.
# Tests that use the Wine prefix's device pipe, token mutex or the token tool's
# registry key take RESOURCE_LOCK token_session (one name: the discovered
# cases can carry only one lock); those that show windows take x_display.
include(GoogleTest)

function(vel_add_gtest name)
  cmake_parse_arguments(T "" "TIER" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main)
  gtest_discover_tests(${name}
    TEST_PREFIX "${T_TIER}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_TIER} ${T_PROPERTIES})
endfunction()
