# One static library per module folder. korv_module records which modules a
# module may reach, so the layering check can compare includes with links.
include(GoogleTest)

set_property(GLOBAL PROPERTY KORV_MODULES "")

# korv_module(NAME name [SOURCES ...] [DEPS module ...] [LIBS lib ...])
# DEPS are other korv modules (by folder name); LIBS are outside libraries.
function(korv_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;LIBS" ${ARGN})
  set(target korv_${M_NAME})
  if(M_SOURCES)
    add_library(${target} STATIC ${M_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    foreach(dep IN LISTS M_DEPS)
      target_link_libraries(${target} PUBLIC korv_${dep})
    endforeach()
    target_link_libraries(${target} PUBLIC ${M_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    foreach(dep IN LISTS M_DEPS)
      target_link_libraries(${target} INTERFACE korv_${dep})
    endforeach()
    target_link_libraries(${target} INTERFACE ${M_LIBS})
  endif()
  # Reachable modules: the direct ones and everything they reach.
  set(reach ${M_NAME})
  foreach(dep IN LISTS M_DEPS)
    get_property(dep_reach GLOBAL PROPERTY KORV_REACH_${dep})
    list(APPEND reach ${dep} ${dep_reach})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set_property(GLOBAL PROPERTY KORV_REACH_${M_NAME} ${reach})
  set_property(GLOBAL PROPERTY KORV_FOLDER_${M_NAME} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY KORV_MODULES ${M_NAME})
endfunction()

# korv_tests(MODULE name SOURCES ... [LIBS ...])
# One gtest executable per module; each case runs as its own ctest process
# labelled with the module name and with its own XDG_DATA_HOME.
function(korv_tests)
  cmake_parse_arguments(T "" "MODULE" "SOURCES;LIBS" ${ARGN})
  set(exe ${T_MODULE}_tests)
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE korv_${T_MODULE} korv_testsupport ${T_LIBS} GTest::gtest_main GTest::gmock)
  set(xdg ${CMAKE_BINARY_DIR}/test-xdg/${T_MODULE})
  file(MAKE_DIRECTORY ${xdg})
  korv_mcp_free_port(${xdg})
  gtest_discover_tests(${exe}
    PROPERTIES LABELS ${T_MODULE}
               # One variable per property: discovery splits a list into bogus properties.
               ENVIRONMENT "XDG_DATA_HOME=${xdg}"
               ENVIRONMENT_MODIFICATION "KORV_FIXTURES=set:${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
               TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
endfunction()

# korv_mcp_free_port(XDG_DATA_HOME): the program's settings in that folder
# make its MCP server bind a free port, so tests that start the program
# never take its own port. The token is made anew at each configure.
function(korv_mcp_free_port xdg)
  string(RANDOM LENGTH 43 ALPHABET "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_" token)
  file(WRITE ${xdg}/com.ostrel.korvel/mcp.json "{\"enabled\":true,\"port\":0,\"token\":\"${token}\"}")
  file(CHMOD ${xdg}/com.ostrel.korvel/mcp.json PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

function(korv_write_layering_map)
  get_property(modules GLOBAL PROPERTY KORV_MODULES)
  set(out "")
  foreach(m IN LISTS modules)
    get_property(reach GLOBAL PROPERTY KORV_REACH_${m})
    get_property(folder GLOBAL PROPERTY KORV_FOLDER_${m})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${folder})
    string(REPLACE ";" " " reach_text "${reach}")
    string(APPEND out "${rel} ${m}: ${reach_text}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/layering.txt "${out}")
endfunction()

# korv_executable(NAME name SOURCES ... DEPS module ...)
# An executable whose folder counts as a module of its own for the layering
# check, reaching what it links.
function(korv_executable)
  cmake_parse_arguments(E "" "NAME" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${E_NAME} ${E_SOURCES})
  set_target_properties(${E_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  foreach(dep IN LISTS E_DEPS)
    target_link_libraries(${E_NAME} PRIVATE korv_${dep})
  endforeach()
  target_link_libraries(${E_NAME} PRIVATE ${E_LIBS})
  set(reach exe_${E_NAME})
  foreach(dep IN LISTS E_DEPS)
    get_property(dep_reach GLOBAL PROPERTY KORV_REACH_${dep})
    list(APPEND reach ${dep} ${dep_reach})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set_property(GLOBAL PROPERTY KORV_REACH_exe_${E_NAME} ${reach})
  set_property(GLOBAL PROPERTY KORV_FOLDER_exe_${E_NAME} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY KORV_MODULES exe_${E_NAME})
endfunction()
