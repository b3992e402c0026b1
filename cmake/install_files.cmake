# Install-time step: the files that name installed paths, written for the prefix given to
# `cmake --install` (or to CPack), not the one of the configure run. Set by the caller:
#   ZIB_SOURCE_DIR, ZIB_STAGE_DIR   sources and a scratch folder in the build tree
#   ZIB_SBINDIR, ZIB_LIBEXECDIR, ZIB_SYSCONFDIR, ZIB_LOCALSTATEDIR, ZIB_UNITDIR, ZIB_RCDIR
#                                   install folders, relative to the prefix or absolute
#                                   (ZIB_UNITDIR and ZIB_RCDIR empty where not wanted)
#   ZIB_SYSTEM_LAYOUT               ON: also the settings file itself, for the package
#   ZIB_MANDIR, ZIB_DOCDIR          manual pages and documents (the package's, compressed)

function(zib_full var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# Sets key=value in settings text: the key's own line when it has one, else a new line.
function(zib_set_key var key value)
  set(text "${${var}}")
  if(text MATCHES "\n${key}=[^\n]*")
    string(REGEX REPLACE "\n${key}=[^\n]*" "\n${key}=${value}" text "${text}")
  else()
    string(APPEND text "${key}=${value}\n")
  endif()
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

zib_full(sbin "${ZIB_SBINDIR}")
zib_full(helpers "${ZIB_LIBEXECDIR}/zib")
zib_full(confdir "${ZIB_SYSCONFDIR}/zib")
zib_full(vardir "${ZIB_LOCALSTATEDIR}")
# One scratch folder per destination: installs into several prefixes may run at once.
string(MD5 stage_key "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(ZIB_STAGE_DIR "${ZIB_STAGE_DIR}/${stage_key}")
file(MAKE_DIRECTORY "${ZIB_STAGE_DIR}")

# The sample names the installed agent and helper scripts.
file(READ "${ZIB_SOURCE_DIR}/dist/zib.cfg" sample)
zib_set_key(sample zibpath "${sbin}/zib")
foreach(key cpuusagescript proclistscript proccntscript)
  if(sample MATCHES "\n${key}=([^\n]*)")
    get_filename_component(script "${CMAKE_MATCH_1}" NAME)
    if(script)
      zib_set_key(sample ${key} "${helpers}/${script}")
    endif()
  endif()
endforeach()
file(WRITE "${ZIB_STAGE_DIR}/zib.cfg.sample" "${sample}")
file(INSTALL DESTINATION "${confdir}" TYPE FILE FILES "${ZIB_STAGE_DIR}/zib.cfg.sample")

if(ZIB_SYSTEM_LAYOUT)
  # The package's settings file: the pid file where the service files look for it, the logs
  # where the rotation snippets find them. It holds the password once set: owner only.
  # It listens on every address, so the filter is on and only this host may connect until
  # the server's address is added. The package manager owns the executable, so the agent
  # may not replace it.
  set(settings "${sample}")
  zib_set_key(settings pidfile "/run/zib/zib.pid")
  # Temporary files beside the pid file: the service's run-time folder, which systemd empties
  # when the service stops, also of an agent that was killed.
  zib_set_key(settings tmpdir "/run/zib")
  zib_set_key(settings oklogfile "${vardir}/log/zib/success.log")
  zib_set_key(settings badlogfile "${vardir}/log/zib/failure.log")
  zib_set_key(settings verboselogfile "${vardir}/log/zib/verbose.log")
  zib_set_key(settings replayfile "${vardir}/lib/zib/zib.replay")
  zib_set_key(settings filteractive "1")
  zib_set_key(settings filterlist "127.0.0.1")
  zib_set_key(settings filtermarks "1")
  zib_set_key(settings allowupdates "0")
  string(REPLACE "\n# ---- Agent ----\n" "
# This package's settings:
# - set password (and port) before starting the service;
# - connections are accepted only from filterlist: add the monitoring server's address
#   there, with a 1 for it in filtermarks (e.g. filterlist=127.0.0.1 10.0.0.9, filtermarks=11),
#   and to manageaddr when it may manage the agent;
# - allowupdates=0: the package manager owns /usr/sbin/zib, so a remote upgrade would be
#   undone by the next package update and could break the package's files;
# - external and shellscript are off: turn them on only for a server you trust with a shell.

# ---- Agent ----
" settings "${settings}")
  file(WRITE "${ZIB_STAGE_DIR}/zib.cfg" "${settings}")
  file(INSTALL DESTINATION "${confdir}" TYPE FILE FILES "${ZIB_STAGE_DIR}/zib.cfg"
       PERMISSIONS OWNER_READ OWNER_WRITE)
endif()

if(ZIB_SYSTEM_LAYOUT)
  # What Debian's policy asks of a package's documents: manual pages and the changelog
  # compressed to the full (and with no time stamp, so builds repeat), and the copyright.
  # The private folders and settings file are owner-only on purpose (lintian warns of them).
  function(zib_gzip src dest)
    get_filename_component(name "${src}" NAME)
    execute_process(COMMAND gzip -9nc "${src}" OUTPUT_FILE "${ZIB_STAGE_DIR}/${name}.gz"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip of ${src} failed")
    endif()
    zib_full(to "${dest}")
    file(INSTALL DESTINATION "${to}" TYPE FILE FILES "${ZIB_STAGE_DIR}/${name}.gz")
  endfunction()
  zib_gzip("${ZIB_SOURCE_DIR}/dist/man/zib-query.1" "${ZIB_MANDIR}/man1")
  zib_gzip("${ZIB_SOURCE_DIR}/dist/man/zib.cfg.5" "${ZIB_MANDIR}/man5")
  zib_gzip("${ZIB_SOURCE_DIR}/dist/man/zib.8" "${ZIB_MANDIR}/man8")
  # A version without a Debian revision makes a native package: its changelog is "changelog".
  zib_gzip("${ZIB_SOURCE_DIR}/dist/debian/changelog" "${ZIB_DOCDIR}")
  zib_full(docdir "${ZIB_DOCDIR}")
  file(INSTALL DESTINATION "${docdir}" TYPE FILE FILES "${ZIB_SOURCE_DIR}/dist/debian/copyright")
endif()

if(ZIB_UNITDIR)
  file(READ "${ZIB_SOURCE_DIR}/dist/systemd/zib.service" unit)
  string(REPLACE "/usr/local/sbin/zib" "${sbin}/zib" unit "${unit}")
  file(WRITE "${ZIB_STAGE_DIR}/zib.service" "${unit}")
  zib_full(unitdir "${ZIB_UNITDIR}")
  file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${ZIB_STAGE_DIR}/zib.service")
endif()

if(ZIB_UNITDIR AND ZIB_SYSTEM_LAYOUT)
  # An LSB init script beside the unit, for hosts booted without systemd.
  file(READ "${ZIB_SOURCE_DIR}/dist/init.d/zib" initd)
  string(REPLACE "/usr/local/sbin/zib" "${sbin}/zib" initd "${initd}")
  file(WRITE "${ZIB_STAGE_DIR}/init.d/zib" "${initd}")
  zib_full(initdir "${ZIB_SYSCONFDIR}/init.d")
  file(INSTALL DESTINATION "${initdir}" TYPE PROGRAM FILES "${ZIB_STAGE_DIR}/init.d/zib")
endif()

if(ZIB_RCDIR)
  file(READ "${ZIB_SOURCE_DIR}/dist/netbsd/zib" rc)
  string(REPLACE "/usr/local/sbin/" "${sbin}/" rc "${rc}")
  file(WRITE "${ZIB_STAGE_DIR}/rc.d/zib" "${rc}")
  zib_full(rcdir "${ZIB_RCDIR}")
  file(INSTALL DESTINATION "${rcdir}" TYPE PROGRAM FILES "${ZIB_STAGE_DIR}/rc.d/zib")
endif()
