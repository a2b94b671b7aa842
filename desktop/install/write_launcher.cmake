# Runs at install time (cmake --install), so the launcher names the program where it was really
# installed, whatever --prefix says. Inputs: TEMPLATE, BINDIR, APPDIR (both relative to the
# prefix).
set(program "${CMAKE_INSTALL_PREFIX}/${BINDIR}/brindle_desktop")
# The Exec key is quoted, and inside quotes these four characters are escaped with a backslash;
# then, as in every string value of the file, each backslash is written twice.
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${program}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
set(BRINDLE_EXEC "\"${quoted}\"")
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${APPDIR}/com.quarrystone.brindle.desktop")
message(STATUS "Installing: ${target}")
configure_file("${TEMPLATE}" "${target}" @ONLY)
