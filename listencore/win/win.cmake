# Shared by the control folders' win/ projects (cross-compiled, see mingw-w64.cmake): compiler
# settings, the interfaces' IDL files and stdole2.tlb for widl, the type library's word size,
# the core's Windows sources, and stand-alone linking.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CORE ${CMAKE_CURRENT_LIST_DIR}/..)
if(NOT WIDL)
  find_program(WIDL NAMES ${TALVERO_WIN_ARCH}-w64-mingw32-widl widl REQUIRED)
endif()
set(WINE_IDL_DIR /usr/include/wine/wine/windows CACHE PATH "IDL files of the Windows interfaces")
if(TALVERO_WIN_ARCH STREQUAL i686)
  set(WIDL_WORD --win32)
  set(STDOLE_DIR /usr/lib/i386-linux-gnu/wine/i386-windows CACHE PATH "Folder with stdole2.tlb")
else()
  set(WIDL_WORD --win64)
  set(STDOLE_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows CACHE PATH "Folder with stdole2.tlb")
endif()
if(NOT EXISTS ${STDOLE_DIR}/stdole2.tlb)
  # the type library only imports from it: either word size serves
  set(STDOLE_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
endif()

add_compile_options(-Wall -Wextra -Wno-unknown-pragmas -Wno-cast-function-type)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)

set(CORE_WIN_SOURCES
  ${CORE}/g711.cpp ${CORE}/sonmar_request.cpp ${CORE}/playout_ring.cpp ${CORE}/socket_network.cpp
  ${CORE}/thread.cpp ${CORE}/win/winmm_audio.cpp ${CORE}/win/comserver.cpp ${CORE}/win/olecontrol.cpp
  ${CORE}/win/dllmodule.cpp)

# widl_library(IDL OUTDIR DEFINES...): OUTDIR/NAME.tlb, NAME_h.h and NAME_i.c from IDL.
function(widl_library idl outdir)
  get_filename_component(base ${idl} NAME_WE)
  set(defs)
  foreach(d ${ARGN})
    list(APPEND defs -D${d})
  endforeach()
  add_custom_command(
    OUTPUT ${outdir}/${base}.tlb ${outdir}/${base}_h.h ${outdir}/${base}_i.c
    COMMAND ${WIDL} ${WIDL_WORD} ${defs} -I${WINE_IDL_DIR} -L${STDOLE_DIR} -t -o ${outdir}/${base}.tlb ${idl}
    COMMAND ${WIDL} ${WIDL_WORD} ${defs} -I${WINE_IDL_DIR} -h -o ${outdir}/${base}_h.h ${idl}
    COMMAND ${WIDL} ${WIDL_WORD} ${defs} -I${WINE_IDL_DIR} -u -o ${outdir}/${base}_i.c ${idl}
    DEPENDS ${idl}
    VERBATIM)
endfunction()

# No run-time DLLs of the compiler: a control or test program stands alone.
function(stand_alone target)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  if(TALVERO_WIN_ARCH STREQUAL i686)
    # the .def names the exports without their stdcall decoration
    target_link_options(${target} PRIVATE -Wl,--enable-stdcall-fixup)
  endif()
endfunction()
