# Settings of the Windows build (included from the top-level CMakeLists.txt
# when the target is Windows, e.g. with cmake/mingw-w64-x86_64.cmake).

# <windows.h> without its min/max macros and rarely used parts; wide-character
# system calls by default; Windows 10 and later.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00)

# Every executable stands alone on a bare Windows: the C++ runtime, libgcc
# and winpthread are linked in, nothing beside the .exe is needed.
add_link_options(-static -static-libgcc -static-libstdc++ $<$<CONFIG:Release>:-s>)

# CLI11 is header-only: Debian's headers serve, seen through a folder that
# holds them alone (adding /usr/include would bring the Linux C headers in).
if(NOT TARGET CLI11::CLI11)
  find_path(LOADER_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
  if(NOT LOADER_CLI11_INCLUDE)
    message(FATAL_ERROR "CLI11 headers not found: install libcli11-dev")
  endif()
  set(cli11_view ${CMAKE_BINARY_DIR}/third_party/cli11)
  file(MAKE_DIRECTORY ${cli11_view})
  file(CREATE_LINK ${LOADER_CLI11_INCLUDE}/CLI ${cli11_view}/CLI SYMBOLIC)
  add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
  target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${cli11_view})
endif()

# Nothing of the Linux packaging, benchmarks or fuzzing applies.
set(LOADER_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)

# loader_add_version_resource(TARGET DESCRIPTION [RC_FILE]): the version block
# of TARGET's .exe, configured into the build folder as TARGET-version.rc. With
# RC_FILE, that script is compiled instead and includes the version block itself.
function(loader_add_version_resource target description)
  set(LOADER_RC_NAME ${target})
  set(LOADER_RC_DESCRIPTION ${description})
  set(version_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${version_rc} @ONLY)
  if(ARGC GREATER 2)
    target_sources(${target} PRIVATE ${ARGV2})
    set_property(SOURCE ${ARGV2} APPEND PROPERTY INCLUDE_DIRECTORIES ${CMAKE_CURRENT_BINARY_DIR})
    set_property(SOURCE ${ARGV2} APPEND PROPERTY OBJECT_DEPENDS ${version_rc})
  else()
    target_sources(${target} PRIVATE ${version_rc})
  endif()
endfunction()

# loader_add_manifest(TARGET): the application manifest of the console
# programs (packaging/windows/program.manifest): long paths and the UTF-8
# code page. loader-gui.exe has none.
function(loader_add_manifest target)
  set(LOADER_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest)
  set(manifest_rc ${CMAKE_BINARY_DIR}/program-manifest.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/manifest.rc.in ${manifest_rc} @ONLY)
  target_sources(${target} PRIVATE ${manifest_rc})
  set_property(SOURCE ${manifest_rc} APPEND PROPERTY OBJECT_DEPENDS ${LOADER_MANIFEST})
endfunction()
