# Windows builds of a control folder's win/ project, once per architecture that has a
# cross-compiler: x86_64 into <binary dir>/win, i686 into <binary dir>/win32. Included by the
# control folders' CMakeLists.txt; talvero_windows_controls(NAME) adds the targets NAME (64-bit)
# and NAME32 (32-bit) and sets <NAME>_ARCHES to the folders built.
include(ExternalProject)
find_program(TALVERO_WIDL NAMES x86_64-w64-mingw32-widl i686-w64-mingw32-widl widl)

function(talvero_windows_controls name)
  set(built)
  foreach(arch x86_64 i686)
    find_program(TALVERO_MINGW_${arch} ${arch}-w64-mingw32-g++)
    if(NOT TALVERO_MINGW_${arch} OR NOT TALVERO_WIDL)
      message(STATUS "${arch}-w64-mingw32-g++ or widl not found: ${name} is not built for ${arch}")
      continue()
    endif()
    if(arch STREQUAL x86_64)
      set(target ${name})
      set(dir win)
    else()
      set(target ${name}32)
      set(dir win32)
    endif()
    ExternalProject_Add(${target}
      SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/win
      BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/${dir}
      CMAKE_ARGS
        -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/listencore/win/mingw-w64.cmake
        -DTALVERO_WIN_ARCH=${arch}
        -DWIDL=${TALVERO_WIDL}
        -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
        -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
      INSTALL_COMMAND ""
      BUILD_ALWAYS ON
      USES_TERMINAL_BUILD OFF)
    list(APPEND built ${dir})
  endforeach()
  set(${name}_ARCHES ${built} PARENT_SCOPE)
endfunction()
