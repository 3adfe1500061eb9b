# The vok SDK as it is installed: libvok (static, and shared with only the C
# interface exported), the public headers, bin/vok, a CMake package config
# (find_package(vok) gives vok::core) and a pkg-config file (vok.pc).
#
# The libraries are made from the core's subsystem libraries
# (VOK_CORE_LIBRARIES, src/CMakeLists.txt): libvok.a from their objects as
# they are (the objects of vok_core), libvok.so from their sources compiled
# again as position-independent code with hidden visibility, so that
# neither build changes the other's code.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(CMAKE_CROSSCOMPILING OR VOK_SANITIZE)
  set(vok_shared_default OFF)
else()
  set(vok_shared_default ON)
endif()
option(VOK_BUILD_SHARED "Build libvok.so (the installed SDK's shared library)" ${vok_shared_default})

if(NOT VOK_CORE_LIBRARIES)
  message(FATAL_ERROR "VokInstall: src/CMakeLists.txt names no core library (VOK_CORE_LIBRARIES)")
endif()
set(vok_parts ${VOK_CORE_LIBRARIES})

set(vok_public_include
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# libvok.a: the core's objects.  A C program links the C++ runtime with it.
set(vok_static_objects "")
foreach(part IN LISTS vok_parts)
  list(APPEND vok_static_objects $<TARGET_OBJECTS:${part}>)
endforeach()
add_library(vok_static STATIC ${vok_static_objects})
set_target_properties(vok_static PROPERTIES OUTPUT_NAME vok EXPORT_NAME static
  LINKER_LANGUAGE CXX)
target_include_directories(vok_static INTERFACE ${vok_public_include})
target_link_libraries(vok_static INTERFACE $<$<LINK_LANGUAGE:C>:stdc++> $<$<LINK_LANGUAGE:C>:m>)
set(vok_sdk_targets vok_static)

# libvok.so: each part compiled again, PIC and hidden, with the part's own
# include directories, definitions and options.
if(VOK_BUILD_SHARED)
  set(vok_pic_objects "")
  foreach(part IN LISTS vok_parts)
    get_target_property(part_dir ${part} SOURCE_DIR)
    get_target_property(part_sources ${part} SOURCES)
    set(sources "")
    foreach(s IN LISTS part_sources)
      if(s MATCHES "\\.(c|cc|cpp)$")
        if(NOT IS_ABSOLUTE "${s}")
          set(s ${part_dir}/${s})
        endif()
        list(APPEND sources ${s})
      endif()
    endforeach()
    add_library(${part}_pic OBJECT ${sources})
    target_include_directories(${part}_pic PRIVATE $<TARGET_PROPERTY:${part},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${part}_pic PRIVATE $<TARGET_PROPERTY:${part},COMPILE_DEFINITIONS>)
    target_compile_options(${part}_pic PRIVATE $<TARGET_PROPERTY:${part},COMPILE_OPTIONS>)
    set_target_properties(${part}_pic PROPERTIES POSITION_INDEPENDENT_CODE ON
      C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    list(APPEND vok_pic_objects $<TARGET_OBJECTS:${part}_pic>)
  endforeach()
  add_library(vok_shared SHARED ${vok_pic_objects})
  set_target_properties(vok_shared PROPERTIES OUTPUT_NAME vok EXPORT_NAME shared
    LINKER_LANGUAGE CXX
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/vok.map)
  target_include_directories(vok_shared INTERFACE ${vok_public_include})
  target_link_options(vok_shared PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/vok.map -Wl,--no-undefined)
  list(APPEND vok_sdk_targets vok_shared)
endif()

# vok::core: the shared library when there is one, else the static one.
add_library(vok_sdk INTERFACE)
set_target_properties(vok_sdk PROPERTIES EXPORT_NAME core)
if(VOK_BUILD_SHARED)
  target_link_libraries(vok_sdk INTERFACE vok_shared)
else()
  target_link_libraries(vok_sdk INTERFACE vok_static)
endif()
list(APPEND vok_sdk_targets vok_sdk)
# The installed names work in this build too (for a project that adds vok
# with add_subdirectory).
foreach(t IN LISTS vok_sdk_targets)
  get_target_property(name ${t} EXPORT_NAME)
  add_library(vok::${name} ALIAS ${t})
endforeach()

# Every public header compiles on its own, as C11 and as C++.
file(GLOB vok_public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/vok/*.h)
set(header_check_sources "")
foreach(h IN LISTS vok_public_headers)
  get_filename_component(name ${h} NAME_WE)
  foreach(ext c cpp)
    set(f ${CMAKE_CURRENT_BINARY_DIR}/header_check/${name}.${ext})
    file(CONFIGURE OUTPUT ${f}
      CONTENT "#include <vok/${name}.h>\ntypedef int vok_header_check_${name};\n")
    list(APPEND header_check_sources ${f})
  endforeach()
endforeach()
add_library(vok_header_check OBJECT ${header_check_sources})
target_include_directories(vok_header_check PRIVATE ${PROJECT_SOURCE_DIR}/include)
set_target_properties(vok_header_check PROPERTIES C_EXTENSIONS OFF)
target_compile_options(vok_header_check PRIVATE -Wall -Wextra -Werror
  $<$<COMPILE_LANGUAGE:C>:-pedantic -Wstrict-prototypes>)

# Installation.
set(VOK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vok)
install(TARGETS ${vok_sdk_targets} EXPORT vokTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Unspecified)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vok DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
if(TARGET vok)
  install(TARGETS vok RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT vokTargets NAMESPACE vok:: DESTINATION ${VOK_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vokConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vokConfig.cmake INSTALL_DESTINATION ${VOK_CMAKE_DIR})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vokConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vokConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/vokConfigVersion.cmake
  DESTINATION ${VOK_CMAKE_DIR})

# pkg-config: found relative to the file itself, so the prefix can move.
# With the shared library the C++ runtime comes with it; a static link
# (pkg-config --static, or no shared library) names it.
file(RELATIVE_PATH VOK_PC_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
if(VOK_BUILD_SHARED)
  set(VOK_PC_LIBS "")
  set(VOK_PC_LIBS_PRIVATE "-lstdc++ -lm")
else()
  set(VOK_PC_LIBS " -lstdc++ -lm")
  set(VOK_PC_LIBS_PRIVATE "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vok.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vok.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vok.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(VOK_BUILD_TESTS AND VOK_BUILD_SHARED AND CMAKE_C_COMPILER_ID STREQUAL "GNU")
  add_test(NAME shared_exports
    COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:vok_shared> -DNM=${CMAKE_NM}
            -DCC=${CMAKE_C_COMPILER} -DINCLUDE=${PROJECT_SOURCE_DIR}/include
            -DWORK=${CMAKE_CURRENT_BINARY_DIR}/test-shared_exports
            -P ${PROJECT_SOURCE_DIR}/tests/install/shared_exports.cmake)
endif()
