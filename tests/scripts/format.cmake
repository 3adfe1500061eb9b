# Included by tests/CMakeLists.txt: registers the CTest test "format", which
# holds every tracked C and C++ source to the house style (.clang-format)
# through scripts/format-check.  Native builds only; a checkout without git
# or clang-format has nothing to hold the files against and gets no test.
if(NOT CMAKE_CROSSCOMPILING AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  find_program(VOK_CLANG_FORMAT NAMES clang-format clang-format-14)
  find_package(Git QUIET)
  if(VOK_CLANG_FORMAT AND GIT_FOUND)
    add_test(NAME format COMMAND ${PROJECT_SOURCE_DIR}/scripts/format-check)
    set_tests_properties(format PROPERTIES ENVIRONMENT CLANG_FORMAT=${VOK_CLANG_FORMAT})
  endif()
endif()
