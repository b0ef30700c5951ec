# What `cmake --install` puts under the prefix: the host in bin/, its desktop entry in
# share/applications/ and its icon in the hicolor theme, both named by the application id, and its
# own data (the sounds) in share/quillmere/. The host finds its data beside itself, through
# ../share/quillmere from its own path, so any prefix works without rebuilding.
#
# Every install also writes share/quillmere/installed-files: what this prefix holds of the host
# (every file, and the folders the installs made), relative to the prefix, so that scripts/remove
# takes away all of it, whichever build tree installed it last. scripts/remove deletes only the
# paths named above (bin/, share/), so a file installed anywhere else must be added there too.
include(GNUInstallDirs)

set(QUILLMERE_APPLICATION_ID "com.brevon7.quillmere")
# Where an installed host looks for its sounds, relative to its program's folder; the sounds'
# install rules name the same folder (the one the build puts them in, src/CMakeLists.txt).
set(QUILLMERE_SOUND_INSTALL_DIR "${QUILLMERE_SOUND_FOLDER}")
set(QUILLMERE_ICON_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
set(QUILLMERE_ENTRY_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/applications")
set(QUILLMERE_INSTALLED_LIST "${CMAKE_INSTALL_DATADIR}/quillmere/installed-files")

# Before anything is installed: the folders the files go to that do not exist yet, with the
# folders above them up to the prefix, are the ones this install makes.
install(CODE "
  set(QUILLMERE_MADE_FOLDERS)
  foreach(folder \"${CMAKE_INSTALL_BINDIR}\" \"${QUILLMERE_ENTRY_INSTALL_DIR}\" \"${QUILLMERE_ICON_INSTALL_DIR}\"
                 \"${QUILLMERE_SOUND_INSTALL_DIR}\")
    while(NOT folder STREQUAL \"\" AND NOT folder STREQUAL \".\")
      if(NOT EXISTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${folder}\")
        list(APPEND QUILLMERE_MADE_FOLDERS \"\${folder}\")
      endif()
      get_filename_component(folder \"\${folder}\" DIRECTORY)
    endwhile()
  endforeach()
")

install(TARGETS quillmere-host RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${QUILLMERE_HANDOFF_PING}" DESTINATION "${QUILLMERE_SOUND_INSTALL_DIR}" COMPONENT sounds)
install(FILES "${PROJECT_SOURCE_DIR}/data/${QUILLMERE_APPLICATION_ID}.svg" DESTINATION "${QUILLMERE_ICON_INSTALL_DIR}")
# The entry names the program by its full path, which is known only at install time (the prefix may
# be given then), so it is written then, in the build tree, and installed from there like the other
# files (which also lists it in install_manifest.txt).
install(CODE "
  set(QUILLMERE_DESKTOP_TEMPLATE \"${PROJECT_SOURCE_DIR}/data/${QUILLMERE_APPLICATION_ID}.desktop.in\")
  set(QUILLMERE_DESKTOP_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quillmere-host\")
  set(QUILLMERE_DESKTOP_FILE \"${PROJECT_BINARY_DIR}/install-staging/${QUILLMERE_APPLICATION_ID}.desktop\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/WriteDesktopEntry.cmake\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${QUILLMERE_ENTRY_INSTALL_DIR}\" TYPE FILE
       FILES \"\${QUILLMERE_DESKTOP_FILE}\")
")

# Last: the list of what this prefix holds of the host. Folders an earlier install made stay on
# it, so that a second install into the same prefix still removes them.
install(CODE "
  set(prefix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(list \"\${prefix}/${QUILLMERE_INSTALLED_LIST}\")
  set(entries)
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    file(RELATIVE_PATH relative \"\${prefix}\" \"\${file}\")
    if(NOT relative MATCHES \"^[.][.]/\")
      list(APPEND entries \"\${relative}\")
    endif()
  endforeach()
  list(APPEND entries \"${QUILLMERE_INSTALLED_LIST}\")
  if(EXISTS \"\${list}\")
    file(STRINGS \"\${list}\" earlier)
    foreach(entry IN LISTS earlier)
      if(entry MATCHES \"/\$\")
        string(REGEX REPLACE \"/\$\" \"\" entry \"\${entry}\")
        list(APPEND QUILLMERE_MADE_FOLDERS \"\${entry}\")
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES QUILLMERE_MADE_FOLDERS)
  foreach(folder IN LISTS QUILLMERE_MADE_FOLDERS)
    list(APPEND entries \"\${folder}/\")
  endforeach()
  list(REMOVE_DUPLICATES entries)
  list(JOIN entries \"\\n\" text)
  message(STATUS \"Installing: \${list}\")
  file(WRITE \"\${list}\" \"\${text}\\n\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${list}\")
")
