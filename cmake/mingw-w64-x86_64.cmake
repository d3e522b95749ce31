# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix threads,
# so that std::thread and std::mutex work):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DLOADER_WX_PREFIX=$(scripts/windows/build-wx.sh)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LOADER_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${LOADER_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LOADER_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${LOADER_MINGW_TRIPLET}-windres)

# LOADER_WX_PREFIX: where wxWidgets for MSW is installed (scripts/windows/build-wx.sh).
set(LOADER_WX_PREFIX "" CACHE PATH "wxWidgets for MSW, static (from scripts/windows/build-wx.sh)")
set(CMAKE_FIND_ROOT_PATH /usr/${LOADER_MINGW_TRIPLET} ${LOADER_WX_PREFIX})
if(LOADER_WX_PREFIX)
  set(wxWidgets_CONFIG_EXECUTABLE ${LOADER_WX_PREFIX}/bin/wx-config CACHE FILEPATH "wx-config of the MSW build")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and tools built here run under Wine on the build machine.
find_program(LOADER_WINE wine)
if(LOADER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LOADER_WINE})
endif()
