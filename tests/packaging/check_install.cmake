file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(expected
  bin/velmora-video-analyzer
  bin/velmora-model-check
  bin/velmora-store-copy
  share/applications/com.velmora.VideoAnalyzer.desktop
  share/icons/hicolor/256x256/apps/com.velmora.VideoAnalyzer.png
  share/icons/hicolor/512x512/apps/com.velmora.VideoAnalyzer.png
  share/doc/velmora-video-analyzer/help.html)
foreach(f IN LISTS expected)
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "missing after install: ${f}")
  endif()
endforeach()
file(READ "${PREFIX}/share/applications/com.velmora.VideoAnalyzer.desktop" desktop)
foreach(line "Exec=velmora-video-analyzer" "Icon=com.velmora.VideoAnalyzer" "Type=Application")
  string(FIND "${desktop}" "${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "desktop file lacks ${line}")
  endif()
endforeach()
# Nothing but the program, its launcher, icons and help goes into the prefix.
file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(LENGTH installed count)
list(LENGTH expected want)
if(NOT count EQUAL want)
  message(FATAL_ERROR "unexpected installed files: ${installed}")
endif()
message(STATUS "installed: ${installed}")
