# The install steps that depend on the prefix, run by `cmake --install` (the
# top-level CMakeLists.txt sets the AURALITH_* paths before it): the prefix is
# final only then, since --prefix may replace the one configured.
#   - the systemd user unit, its ExecStart naming the program where it lands;
#   - the zsh completion, where that prefix's zsh looks for it (Debian's zsh
#     reads /usr/share/zsh/vendor-completions and
#     /usr/local/share/zsh/site-functions).
# file(INSTALL) puts DESTDIR in front, as every other install rule does.

set(bindir ${AURALITH_BINDIR})
if(NOT IS_ABSOLUTE "${bindir}")
  set(bindir ${CMAKE_INSTALL_PREFIX}/${bindir})
endif()
file(READ ${AURALITH_UNIT_TEMPLATE} unit)
string(REGEX REPLACE "\nExecStart=[^ \n]*" "\nExecStart=${bindir}/auralith" unit "${unit}")
# A folder of this run's own: installs into several prefixes may run at once.
string(RANDOM LENGTH 12 run)
set(work ${AURALITH_WORK_DIR}/unit-${run})
file(WRITE ${work}/auralith.service "${unit}")
file(INSTALL ${work}/auralith.service
     DESTINATION ${CMAKE_INSTALL_PREFIX}/${AURALITH_DATADIR}/systemd/user)
file(REMOVE_RECURSE ${work})

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(zsh_dir vendor-completions)
else()
  set(zsh_dir site-functions)
endif()
file(INSTALL ${AURALITH_ZSH_COMPLETION}
     DESTINATION ${CMAKE_INSTALL_PREFIX}/${AURALITH_DATADIR}/zsh/${zsh_dir})
