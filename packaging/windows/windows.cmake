# SPDX-License-Identifier: GPL-2.0-or-later
# The Windows exe (included by src/CMakeLists.txt in a build for Windows): a GUI program, so
# that started from Explorer or the Start menu it opens no console window (host/main.cpp
# takes the console it was started from, if any); the program's icon, a version resource
# and a manifest; libxmp.dll copied beside it, since the player links it as a DLL (LGPL:
# users may replace it).

# SDL2's pkg-config would make every program that links it a GUI program whose main is
# SDL's (-mwindows, -Dmain=SDL_main, SDL2main's WinMain). The exe keeps its own main, which
# MinGW's start-up calls in a GUI program too, and tells SDL so; the test programs stay
# console programs.
foreach(_property INTERFACE_COMPILE_OPTIONS INTERFACE_LINK_OPTIONS INTERFACE_LINK_LIBRARIES)
  get_target_property(_values PkgConfig::SDL2 ${_property})
  if(_values)
    list(REMOVE_ITEM _values -Dmain=SDL_main -mwindows)
    list(FILTER _values EXCLUDE REGEX "SDL2main")
    set_target_properties(PkgConfig::SDL2 PROPERTIES ${_property} "${_values}")
  endif()
endforeach()
set_target_properties(starwriter PROPERTIES WIN32_EXECUTABLE ON)

# The icon: the rendered PNGs packed into one .ico, from 16 pixels (title bar, small
# lists) to 256 (Explorer's large views).
set(_windows_dir ${PROJECT_SOURCE_DIR}/packaging/windows)
set(_icon_pngs "")
foreach(size 16 24 32 48 64 256)
  list(APPEND _icon_pngs ${PROJECT_BINARY_DIR}/tools/icon/rendered/${size}x${size}.png)
endforeach()
set(STARWRITER_ICO ${CMAKE_CURRENT_BINARY_DIR}/starwriter.ico)
add_custom_command(
  OUTPUT ${STARWRITER_ICO}
  COMMAND ${_windows_dir}/make-ico ${STARWRITER_ICO} ${_icon_pngs}
  DEPENDS ${_windows_dir}/make-ico ${_icon_pngs}
  COMMENT "Packing the icon for Windows"
  VERBATIM)
add_custom_target(windows_icon DEPENDS ${STARWRITER_ICO})
add_dependencies(windows_icon icons)

# Four numbers, as the manifest's assembly version wants them.
set(STARWRITER_VERSION4 ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
set(STARWRITER_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/starwriter.exe.manifest)
configure_file(${_windows_dir}/starwriter.exe.manifest.in ${STARWRITER_MANIFEST} @ONLY)
configure_file(${_windows_dir}/starwriter.rc.in ${CMAKE_CURRENT_BINARY_DIR}/starwriter.rc @ONLY)
target_sources(starwriter PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/starwriter.rc)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/starwriter.rc PROPERTIES
  OBJECT_DEPENDS "${STARWRITER_ICO};${STARWRITER_MANIFEST}")
add_dependencies(starwriter windows_icon)

# libxmp.dll beside the exe, where Windows looks first.
find_file(STARWRITER_XMP_DLL libxmp.dll PATHS ${XMP_PREFIX}/bin NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
if(NOT STARWRITER_XMP_DLL)
  message(FATAL_ERROR "libxmp.dll not found in ${XMP_PREFIX}/bin (scripts/build-windows builds it)")
endif()
add_custom_command(TARGET starwriter POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${STARWRITER_XMP_DLL} $<TARGET_FILE_DIR:starwriter>
  VERBATIM)
install(FILES ${STARWRITER_XMP_DLL} DESTINATION ${CMAKE_INSTALL_BINDIR})
