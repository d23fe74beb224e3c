# Shared build helpers.

# vexa_subdirs(): add every immediate subfolder that has a CMakeLists.txt.
function(vexa_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# vexa_pkg_config(NAME name DESCRIPTION text [REQUIRES ...] [REQUIRES_PRIVATE ...])
# Writes and installs <name>.pc. It finds its prefix relative to itself, so an installed tree can
# be moved; Cflags point into include/vexa, where every public header of the project lives.
function(vexa_pkg_config)
  cmake_parse_arguments(A "" "NAME;DESCRIPTION" "REQUIRES;REQUIRES_PRIVATE" ${ARGN})
  file(RELATIVE_PATH PC_UP /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  set(PC_NAME ${A_NAME})
  set(PC_DESCRIPTION "${A_DESCRIPTION}")
  list(JOIN A_REQUIRES " " PC_REQUIRES)
  list(JOIN A_REQUIRES_PRIVATE " " PC_REQUIRES_PRIVATE)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/lib.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# vexa_install_library(target [HEADERS ...]): installs a shared library (with its headers under
# include/vexa) into the project's CMake package. Installed, it finds the libraries it needs
# beside itself.
function(vexa_install_library target)
  cmake_parse_arguments(A "" "" "HEADERS" ${ARGN})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} EXPORT VEXATargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(A_HEADERS)
    install(FILES ${A_HEADERS} DESTINATION ${VEXA_INSTALL_INCLUDEDIR})
  endif()
endfunction()

# vexa_shared_library(NAME name SOURCES ... [VERSION_SCRIPT file] [LIBS ...] [PUBLIC_LIBS ...]
#                     [INCLUDE dir] [DESCRIPTION text] [HEADERS ...] [PC_REQUIRES ...]
#                     [PC_REQUIRES_PRIVATE ...])
# Builds lib<name>.so with SOVERSION, installs it with its public headers, a pkg-config file and
# an entry VEXA::<name> of the CMake package.
function(vexa_shared_library)
  cmake_parse_arguments(A "" "NAME;VERSION_SCRIPT;INCLUDE;DESCRIPTION"
                        "SOURCES;LIBS;PUBLIC_LIBS;HEADERS;PC_REQUIRES;PC_REQUIRES_PRIVATE" ${ARGN})
  add_library(${A_NAME} SHARED ${A_SOURCES})
  set_target_properties(${A_NAME} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  if(A_INCLUDE)
    target_include_directories(${A_NAME} PUBLIC $<BUILD_INTERFACE:${A_INCLUDE}> $<INSTALL_INTERFACE:${VEXA_INSTALL_INCLUDEDIR}>)
  endif()
  if(A_LIBS)
    target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
  endif()
  if(A_PUBLIC_LIBS)
    target_link_libraries(${A_NAME} PUBLIC ${A_PUBLIC_LIBS})
  endif()
  if(A_VERSION_SCRIPT)
    target_link_options(${A_NAME} PRIVATE -Wl,--version-script=${A_VERSION_SCRIPT})
    set_target_properties(${A_NAME} PROPERTIES LINK_DEPENDS ${A_VERSION_SCRIPT})
  endif()
  # A library calls its own exported functions directly: a program that defines a function of
  # the same name (say its own rtrim) must not change what the library does.
  target_link_options(${A_NAME} PRIVATE -Wl,-Bsymbolic-functions)
  # Sanitizer runtimes resolve at load time in clang builds, so only plain builds insist that a
  # library resolves every symbol at link time.
  if(NOT VEXA_SANITIZE AND NOT VEXA_FUZZ)
    target_link_options(${A_NAME} PRIVATE -Wl,--no-undefined)
  endif()
  vexa_install_library(${A_NAME} HEADERS ${A_HEADERS})
  vexa_pkg_config(NAME ${A_NAME} DESCRIPTION "${A_DESCRIPTION}" REQUIRES ${A_PC_REQUIRES}
                  REQUIRES_PRIVATE ${A_PC_REQUIRES_PRIVATE})
endfunction()

# vexa_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest program registered as one CTest test.
function(vexa_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main pthread)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}")
    # The ThreadSanitizer build compiles only the programs of threaded tests.
    if("tsan" IN_LIST A_LABELS)
      if(NOT TARGET tsan_tests)
        add_custom_target(tsan_tests)
      endif()
      add_dependencies(tsan_tests ${A_NAME})
    endif()
  endif()
endfunction()

# vexa_export_test(LIB target LIST file): the library's dynamic symbols must equal the list.
function(vexa_export_test)
  cmake_parse_arguments(A "" "LIB;LIST" "" ${ARGN})
  add_test(NAME ${A_LIB}_exports
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/check_exports.sh $<TARGET_FILE:${A_LIB}> ${A_LIST})
endfunction()

# vexa_fuzzer(NAME name SOURCES ... [LIBS ...] CORPUS dir)
# In a fuzz build: a libFuzzer program, run briefly by CTest on a copy of its corpus.
# In other builds: the same entry point linked with a replay driver that runs every corpus file,
# so the sanitizer build checks the corpus too.
function(vexa_fuzzer)
  cmake_parse_arguments(A "" "NAME;CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 4)
  endif()
  if(VEXA_FUZZ)
    add_executable(${A_NAME} ${A_SOURCES})
    target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
    if(NOT TARGET fuzzers)
      add_custom_target(fuzzers)
    endif()
    add_dependencies(fuzzers ${A_NAME})
    add_test(NAME ${A_NAME}
             COMMAND bash -c "mkdir -p work_${A_NAME} && exec $<TARGET_FILE:${A_NAME}> -max_total_time=${A_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 work_${A_NAME} ${A_CORPUS}"
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${A_NAME} PROPERTIES LABELS fuzz TIMEOUT 120)
  elseif(VEXA_TESTS)
    add_executable(${A_NAME} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
    add_test(NAME ${A_NAME}_corpus COMMAND ${A_NAME} ${A_CORPUS})
    set_tests_properties(${A_NAME}_corpus PROPERTIES TIMEOUT 300)
  endif()
endfunction()
