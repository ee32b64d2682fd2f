# dravik_split_debug_info(TARGET): after TARGET links, its debug information moves into
# TARGET's file name plus ".debug" beside it, and the program keeps only a link to that file
# (.gnu_debuglink, by name and checksum). The Keld measures an agent by the SHA-1 of its program
# file, so the file it reads is then the code and data alone, a fraction of the size. gdb finds
# the debug file next to the program or in a .debug directory beside it. The symbol table goes
# there too (--strip-all keeps what the loader needs): a tenth of the program file that every
# start would hash, and gdb, perf and nm read it from the debug file.
#
# Both steps run as part of the link step itself, so nothing that depends on the program (the
# server trusting its identity, a test hashing it) can see it before it is stripped. Used by the
# build tree and, installed beside DravikAgentsConfig.cmake, by dravik_add_agent().
function(dravik_split_debug_info target)
  if(NOT CMAKE_OBJCOPY)
    find_program(CMAKE_OBJCOPY objcopy)
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(WARNING "dravik_split_debug_info(${target}): no objcopy; the debug information "
      "stays in the program file")
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}>
      $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all
      --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    COMMENT "Moving the debug information of ${target} into ${target}.debug"
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES
    $<TARGET_FILE:${target}>.debug)
endfunction()
