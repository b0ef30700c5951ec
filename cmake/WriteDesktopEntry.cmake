# Writes the desktop entry at install time. In: QUILLMERE_DESKTOP_TEMPLATE, QUILLMERE_DESKTOP_PROGRAM
# (the installed program's full path), QUILLMERE_DESKTOP_FILE (where to write it).

# The path as one Exec argument: quoted, with the four characters the quoting rules name escaped,
# then every backslash doubled again because the value is itself an escaped string; "%" doubled.
set(exec "${QUILLMERE_DESKTOP_PROGRAM}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(QUILLMERE_DESKTOP_EXEC "\"${exec}\"")
# TryExec is a plain string value, not a command line.
string(REPLACE "\\" "\\\\" QUILLMERE_DESKTOP_TRY_EXEC "${QUILLMERE_DESKTOP_PROGRAM}")
if(QUILLMERE_DESKTOP_PROGRAM MATCHES "[\n\r\t]")
  message(FATAL_ERROR "The install prefix holds a character a desktop entry cannot carry: ${QUILLMERE_DESKTOP_PROGRAM}")
endif()
configure_file("${QUILLMERE_DESKTOP_TEMPLATE}" "${QUILLMERE_DESKTOP_FILE}" @ONLY)
