# morvex_library(NAME DEPS...): one static library per folder, made of every
# .cpp file in it, so adding a unit needs no edit here.
# On Windows a unit in the folder's win32/ takes the place of the unit of the
# same name beside it.
function(morvex_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX ".*/main\\.cpp$")
  if(WIN32)
    file(GLOB win_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win32/*.cpp)
    foreach(win ${win_sources})
      get_filename_component(unit ${win} NAME)
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${unit})
    endforeach()
    list(APPEND sources ${win_sources})
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    # A folder with headers only so far.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# morvex_test(NAME SOURCES... LIBS ...): one GoogleTest binary registered with CTest.
function(morvex_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} morvex_test_support GTest::gtest GTest::gtest_main
                        GTest::gmock)
  if(WIN32)
    # Listing the cases would start wine once more per binary at build time:
    # under wine each binary is one test, run through the emulator.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# morvex_test_cost(COST CASE...): cases of this folder's test binary that take
# long, started before the others (CTest runs the costliest first when it has
# no timings of its own yet, as on a fresh CI machine), so that on two cores
# they overlap the short ones instead of ending the run alone. The cases exist
# only once the binary has been listed after the build, hence an include file
# that CTest reads after that listing. A case named here that does not exist
# stops CTest with its name.
function(morvex_test_cost cost)
  if(WIN32)
    return()
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/test_cost_${cost}.cmake")
  file(WRITE "${file}" "set_tests_properties(${ARGN} PROPERTIES COST ${cost})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# morvex_static_cxx_runtime(TARGET): a command-line program carries the parts
# of the C++ run-time library it uses instead of loading libstdc++.so, whose
# mapping, relocation and start-up are the largest share of a short run's
# start (about 1 ms of 3 here). The copy stays private to the program
# (--exclude-libs): a module that links the shared library (the window, by
# Qt) keeps its own, and the program exports none of the library's symbols
# to it. libgcc stays shared, so that the one unwinder serves exceptions that
# cross between the program and the module. The sanitizer builds keep the
# shared library, whose entry points the sanitizers intercept; the Windows
# build is static throughout (cmake/mingw-w64-x86_64.cmake).
function(morvex_static_cxx_runtime target)
  if(WIN32 OR MORVEX_SANITIZE OR MORVEX_TSAN OR MORVEX_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ "LINKER:--exclude-libs,libstdc++.a")
endfunction()
