# Install-time step: the files that name installed paths, written for the prefix given to
# `cmake --install` (or to CPack), not the one of the configure run. Set by the caller:
#   ZIB_SOURCE_DIR, ZIB_STAGE_DIR   sources and a scratch folder in the build tree
#   ZIB_SBINDIR, ZIB_LIBEXECDIR, ZIB_SYSCONFDIR, ZIB_LOCALSTATEDIR, ZIB_UNITDIR, ZIB_RCDIR
#                                   install folders, relative to the prefix or absolute
#                                   (ZIB_UNITDIR and ZIB_RCDIR empty where not wanted)
#   ZIB_SYSTEM_LAYOUT               ON: also the settings file itself, for the package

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
  set(settings "${sample}")
  zib_set_key(settings pidfile "/run/zib/zib.pid")
  zib_set_key(settings oklogfile "${vardir}/log/zib/success.log")
  zib_set_key(settings badlogfile "${vardir}/log/zib/failure.log")
  zib_set_key(settings verboselogfile "${vardir}/log/zib/verbose.log")
  file(WRITE "${ZIB_STAGE_DIR}/zib.cfg" "${settings}")
  file(INSTALL DESTINATION "${confdir}" TYPE FILE FILES "${ZIB_STAGE_DIR}/zib.cfg"
       PERMISSIONS OWNER_READ OWNER_WRITE)
endif()

if(ZIB_UNITDIR)
  file(READ "${ZIB_SOURCE_DIR}/dist/systemd/zib.service" unit)
  string(REPLACE "/usr/local/sbin/zib" "${sbin}/zib" unit "${unit}")
  file(WRITE "${ZIB_STAGE_DIR}/zib.service" "${unit}")
  zib_full(unitdir "${ZIB_UNITDIR}")
  file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${ZIB_STAGE_DIR}/zib.service")
endif()

if(ZIB_RCDIR)
  file(READ "${ZIB_SOURCE_DIR}/dist/netbsd/zib" rc)
  string(REPLACE "/usr/local/sbin/" "${sbin}/" rc "${rc}")
  file(WRITE "${ZIB_STAGE_DIR}/rc.d/zib" "${rc}")
  zib_full(rcdir "${ZIB_RCDIR}")
  file(INSTALL DESTINATION "${rcdir}" TYPE PROGRAM FILES "${ZIB_STAGE_DIR}/rc.d/zib")
endif()
