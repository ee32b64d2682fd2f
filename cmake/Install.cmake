# What `cmake --install` puts under the prefix:
#   bin/                         the agents, dravik-server, dvhost and oskd
#   lib/                         the agent libraries, the Keld and what it links (host, engine)
#   lib/dravik/                  the web frontend's module, which the engine loads from there
#   include/dravik/              their headers, by the paths agent code includes them
#   bin/.debug/                  the agents' debug information (found there by gdb)
#   lib/cmake/DravikAgents/      find_package(DravikAgents): Dravik:: targets, dravik_add_agent()
#   lib/pkgconfig/               dravik-agents.pc
#   share/man/man1/              pages made from each program's --help (help2man)
#   share/doc/dravik/            the documents and the example agent
# The seal keys of this build directory are compiled into the agent libraries, so an installed
# prefix carries them: every agent built against it shares this build's keys.

include(CMakePackageConfigHelpers)

set(DV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/DravikAgents)
set(DV_INSTALL_WEBDIR ${CMAKE_INSTALL_LIBDIR}/dravik)

# ---- Programs -------------------------------------------------------------------------------

set(dv_installed_programs "")
foreach(program IN ITEMS dvreader dvcomment dravik-server dvhost oskd)
  if(TARGET ${program})
    list(APPEND dv_installed_programs ${program})
  endif()
endforeach()
if(dv_installed_programs)
  install(TARGETS ${dv_installed_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The web frontend's module, where the engine of a program in bin/ looks for it (DV_OSK_WEB_DIR
# from bin/); agents built against the prefix are linked to find it there too.
if(TARGET dv_osk_web)
  install(TARGETS dv_osk_web LIBRARY DESTINATION ${DV_INSTALL_WEBDIR})
endif()
# The agents' debug information, split off at link time, goes where gdb looks for it beside
# the program: bin/.debug/.
foreach(program IN ITEMS dvreader dvcomment)
  if(TARGET ${program})
    install(FILES $<TARGET_FILE:${program}>.debug
      DESTINATION ${CMAKE_INSTALL_BINDIR}/.debug)
  endif()
endforeach()

# ---- Libraries and headers ------------------------------------------------------------------

# Every agent library but those the tests make for themselves (they hold the agents' main
# routines), then the Keld with the in-process host and engine it links.
get_property(dv_agent_libraries GLOBAL PROPERTY DV_AGENT_LIBRARIES)
set(dv_installed_libraries "")
set(dv_header_dirs "")
foreach(library IN LISTS dv_agent_libraries)
  get_target_property(dir ${library} SOURCE_DIR)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  if(NOT rel MATCHES "^(tests|fuzz|bench)(/|$)")
    list(APPEND dv_installed_libraries ${library})
    list(APPEND dv_header_dirs ${rel})
  endif()
endforeach()
foreach(library IN ITEMS dv_keld dv_host dv_osk)
  if(TARGET ${library})
    list(APPEND dv_installed_libraries ${library})
  endif()
endforeach()
list(REMOVE_DUPLICATES dv_header_dirs)

# Add every library of this project that the chosen ones link, directly or not (the Keld's
# core and settings, the Unix-socket helpers, header-only libraries...), so the export set is
# whole whatever a subsystem links next.
set(dv_pending ${dv_installed_libraries})
while(dv_pending)
  list(POP_FRONT dv_pending library)
  get_target_property(links ${library} INTERFACE_LINK_LIBRARIES)
  if(NOT links)
    set(links "")
  endif()
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^\\$<(TARGET_NAME_IF_EXISTS|LINK_ONLY):(.*)>$" "\\2" link "${link}")
    if(TARGET ${link} AND NOT link IN_LIST dv_installed_libraries)
      get_target_property(imported ${link} IMPORTED)
      if(NOT imported)
        list(APPEND dv_installed_libraries ${link})
        list(APPEND dv_pending ${link})
      endif()
    endif()
  endforeach()
endwhile()

# Only a build with every agent library and the Keld can give a package an agent links against.
set(dv_package_complete TRUE)
foreach(library IN ITEMS dv_agents_common dv_quote dv_runtime_mem dv_keld dv_host dv_osk)
  if(NOT TARGET ${library})
    set(dv_package_complete FALSE)
  endif()
endforeach()

if(dv_package_complete)
  install(TARGETS ${dv_installed_libraries} EXPORT DravikAgentsTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  foreach(rel IN LISTS dv_header_dirs)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${rel}/ DESTINATION ${DV_INSTALL_INCLUDEDIR}/${rel}
      FILES_MATCHING PATTERN "*.h")
  endforeach()
  # The version header only: dv_build_settings.h holds the keys in the clear and no header of
  # the agent libraries includes it.
  install(FILES ${PROJECT_BINARY_DIR}/generated/dv_version.h DESTINATION ${DV_INSTALL_INCLUDEDIR})

  # ---- CMake package ------------------------------------------------------------------------
  install(EXPORT DravikAgentsTargets NAMESPACE Dravik:: DESTINATION ${DV_INSTALL_CMAKEDIR})
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/DravikAgentsConfig.cmake.in
    ${PROJECT_BINARY_DIR}/package/DravikAgentsConfig.cmake
    INSTALL_DESTINATION ${DV_INSTALL_CMAKEDIR}
    PATH_VARS DV_INSTALL_INCLUDEDIR DV_INSTALL_WEBDIR)
  # 0.x: a minor release may change the libraries' interfaces.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/DravikAgentsConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/package/DravikAgentsConfig.cmake
    ${PROJECT_BINARY_DIR}/package/DravikAgentsConfigVersion.cmake
    ${CMAKE_CURRENT_LIST_DIR}/SplitDebugInfo.cmake
    DESTINATION ${DV_INSTALL_CMAKEDIR})

  # ---- pkg-config ---------------------------------------------------------------------------
  # All libraries are static and call each other both ways (the runtime calls the Keld's gate,
  # the Keld calls AgentStart), so they go in one linker group.
  set(dv_pc_libs "")
  foreach(library IN LISTS dv_installed_libraries)
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      string(APPEND dv_pc_libs " -l${library}")
    endif()
  endforeach()
  string(STRIP "${dv_pc_libs}" DV_PC_LIBS)
  file(RELATIVE_PATH DV_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/dravik-agents.pc.in
    ${PROJECT_BINARY_DIR}/package/dravik-agents.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/dravik-agents.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
else()
  message(STATUS "Install: the agent libraries or the Keld are not configured (DV_ONLY); "
    "no CMake package or pkg-config file")
endif()

# ---- Manual pages ---------------------------------------------------------------------------

# Made from each program's --help. Not in sanitizer or fuzz builds, whose programs are not
# for installing (and running them at build time would bring their reports into the build).
find_program(DV_HELP2MAN help2man)
if(DV_HELP2MAN AND NOT DV_SANITIZE AND NOT DV_FUZZ)
  set(dv_man_pages "")
  set(dv_man_names
    "dvreader=the reader agent of the Dravik blog service"
    "dvcomment=the comment agent of the Dravik blog service"
    "dravik-server=the Dravik server that verifies the agents' quotes"
    "dvhost=the host's call executor on a Unix socket"
    "oskd=the OSK engine on a Unix socket")
  foreach(entry IN LISTS dv_man_names)
    string(REGEX REPLACE "=.*" "" program "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" summary "${entry}")
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    # --version-string: help2man then asks the program only for --help. env -i keeps the
    # caller's KELD_* settings out of the page.
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND env -i PATH=/usr/bin:/bin ${DV_HELP2MAN} --no-info --no-discard-stderr
        --version-string=${PROJECT_VERSION} --name=${summary} --output=${page}
        $<TARGET_FILE:${program}>
      DEPENDS ${program}
      COMMENT "Manual page of ${program}"
      VERBATIM)
    list(APPEND dv_man_pages ${page})
  endforeach()
  if(dv_man_pages)
    add_custom_target(dv_man_pages ALL DEPENDS ${dv_man_pages})
    install(FILES ${dv_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
elseif(NOT DV_HELP2MAN)
  message(STATUS "Install: help2man not found; no manual pages (scripts/install-deps installs it)")
endif()

# ---- Documents and the example --------------------------------------------------------------

set(dv_docs README.md CHANGELOG.md LICENSE docs/ARCHITECTURE.md docs/INSTALL.md docs/PROTOCOL.md
  docs/SECURITY.md docs/SETTINGS.md platform/osk/SCRIPT.md)
foreach(doc IN LISTS dv_docs)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${doc})
    install(FILES ${PROJECT_SOURCE_DIR}/${doc} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/hello-agent
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
