# Helpers shared by every area's CMakeLists.txt.
#
# appliance_library(NAME [DEPS lib...] [EXCLUDE file...])
#   One static library per area: every .cpp/.c below the calling folder
#   (recursively, minus subfolders that carry their own CMakeLists.txt and
#   the files EXCLUDE names, relative to the folder). DEPS are the libraries
#   its code really calls; whoever links NAME links them too. Nothing else
#   is linked: a call into a library that is not declared (a core library
#   calling a service or the board) is a link error.
function(appliance_library NAME)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  # Leave out folders that are libraries of their own.
  file(GLOB_RECURSE sublists ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(sl ${sublists})
    get_filename_component(sd ${sl} DIRECTORY)
    list(FILTER srcs EXCLUDE REGEX "^${sd}/")
  endforeach()
  foreach(x ${A_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  add_library(${NAME} STATIC ${srcs})
  target_link_libraries(${NAME} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# appliance_link(TARGET [lib...])
#   Links a program (a harness, a tool, a benchmark) against the libraries
#   it uses and what they declare; without any, against init, which brings
#   the whole appliance.
function(appliance_link TARGET)
  set(libs ${ARGN})
  if(NOT libs)
    set(libs init)
  endif()
  target_link_libraries(${TARGET} PRIVATE ${libs} Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

# appliance_test(NAME SOURCES f.cpp... LIBS lib... [LABELS l...] [ISOLATED suite...])
#   A GoogleTest binary linked against the libraries it tests (LIBS, which
#   may also name system libraries such as z) and what those declare, not
#   against every library. With APPLIANCE_TEST_PER_SUITE (the default) each
#   suite is one ctest entry named after the suite (`ctest -R Suite`), its
#   cases in one process; without it each case is one entry. The cases of
#   an ISOLATED suite leave state behind in the process (a global, a task,
#   an address) that the next case trips over, and keep one entry
#   ("Suite.Case") and one process each.
function(appliance_test NAME)
  cmake_parse_arguments(A "" "" "SOURCES;LABELS;LIBS;ISOLATED" ${ARGN})
  if(NOT A_LIBS)
    message(FATAL_ERROR "appliance_test(${NAME}): name the libraries it tests in LIBS")
  endif()
  add_executable(${NAME} ${A_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${A_LIBS} test_support Threads::Threads ${CMAKE_DL_LIBS}
                        GTest::gmock GTest::gtest_main)
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${NAME} PRIVATE
    APPLIANCE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    APPLIANCE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(APPLIANCE_TEST_PER_SUITE)
    # One entry per suite (cmake/SuiteTests.cmake).
    set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_suites_include.cmake)
    string(CONCAT suites_text
           "set(_bin \"$<TARGET_FILE:${NAME}>\")\n"
           "set(_name ${NAME})\n"
           "set(_wd \"${CMAKE_CURRENT_BINARY_DIR}\")\n"
           "set(_cache \"${CMAKE_CURRENT_BINARY_DIR}/${NAME}_suites.cmake\")\n"
           "set(_isolated \"${A_ISOLATED}\")\n"
           "include(\"${PROJECT_SOURCE_DIR}/cmake/SuiteTests.cmake\")\n")
    file(GENERATE OUTPUT ${suites_file} CONTENT "${suites_text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${suites_file})
  else()
    # Values are left out of the names: a struct without a printer shows as
    # its raw bytes, pointers included, and the names would change per build.
    gtest_discover_tests(${NAME} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES PROPERTIES ENVIRONMENT "TZ=UTC")
  endif()
  if(A_LABELS)
    # Discovery flattens its PROPERTIES, which would keep only the first
    # label: the labels go on once ctest has discovered the tests, through
    # the list of names discovery leaves in ${NAME}_TESTS.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_labels.cmake)
    file(WRITE ${labels_file}
         "if(${NAME}_TESTS)\n"
         "  set_tests_properties(\${${NAME}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# appliance_catalogue(PO_FILE LOCALE_DIR TARGET_VAR)
#   Compiles one gettext catalogue source <lang>.po with msgfmt into
#   LOCALE_DIR/<lang>/LC_MESSAGES/jvd.mo; appends the output to TARGET_VAR.
find_program(MSGFMT_EXECUTABLE msgfmt REQUIRED)
function(appliance_catalogue PO LOCALE_DIR OUTS)
  get_filename_component(lang ${PO} NAME_WE)
  set(mo ${LOCALE_DIR}/${lang}/LC_MESSAGES/jvd.mo)
  add_custom_command(OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${LOCALE_DIR}/${lang}/LC_MESSAGES
    COMMAND ${MSGFMT_EXECUTABLE} --check -o ${mo} ${PO}
    DEPENDS ${PO}
    COMMENT "msgfmt ${lang}")
  set(${OUTS} ${${OUTS}} ${mo} PARENT_SCOPE)
endfunction()
