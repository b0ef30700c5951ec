# What `cmake --install` puts under the prefix: the host in bin/, its desktop entry in
# share/applications/ and its icon in the hicolor theme, both named by the application id, and its
# own data (the sounds) in share/quillmere/. The host finds its data beside itself, through
# ../share/quillmere from its own path, so any prefix works without rebuilding.
include(GNUInstallDirs)

set(QUILLMERE_APPLICATION_ID "com.brevon7.quillmere")
# Where an installed host looks for its sounds, relative to its program's folder; the sounds'
# install rules name the same folder (the one the build puts them in, src/CMakeLists.txt).
set(QUILLMERE_SOUND_INSTALL_DIR "${QUILLMERE_SOUND_FOLDER}")

install(TARGETS quillmere-host RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${QUILLMERE_HANDOFF_PING}" DESTINATION "${QUILLMERE_SOUND_INSTALL_DIR}" COMPONENT sounds)
install(FILES "${PROJECT_SOURCE_DIR}/data/${QUILLMERE_APPLICATION_ID}.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
# The entry names the program by its full path, which is known only at install time (the prefix may
# be given then), so it is written then.
install(CODE "
  set(QUILLMERE_DESKTOP_TEMPLATE \"${PROJECT_SOURCE_DIR}/data/${QUILLMERE_APPLICATION_ID}.desktop.in\")
  set(QUILLMERE_DESKTOP_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quillmere-host\")
  set(QUILLMERE_DESKTOP_FILE
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/${QUILLMERE_APPLICATION_ID}.desktop\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/WriteDesktopEntry.cmake\")
")
