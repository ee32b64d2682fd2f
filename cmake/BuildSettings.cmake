# Secrets and seeds fixed in the build: generated once per build directory from the system's
# random source unless the builder gives them (-DDV_SEAL_KEY=32 hex digits, and so on).

function(dv_random_hex out bytes)
  execute_process(COMMAND od -An -tx1 -N${bytes} /dev/urandom
    OUTPUT_VARIABLE hex OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "[ \n\t]" "" hex "${hex}")
  set(${out} ${hex} PARENT_SCOPE)
endfunction()

function(dv_setting name bytes doc)
  if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "")
    dv_random_hex(value ${bytes})
    set(${name} ${value} CACHE STRING "${doc}" FORCE)
  endif()
  string(LENGTH "${${name}}" len)
  math(EXPR want "${bytes} * 2")
  if(NOT len EQUAL want OR NOT "${${name}}" MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "${name} must be ${want} hex digits")
  endif()
endfunction()

dv_setting(DV_SEAL_KEY 16 "AES-128 key that seals data to an agent (hex)")
dv_setting(DV_SEAL_TAG_KEY 20 "HMAC-SHA-1 key of the seal tag (hex)")
dv_setting(DV_SEAL_SEED 4 "fixed seal seed (hex, 32 bits)")
dv_setting(DV_DIGIT_SOURCE_STATE 8 "starting state of the default digit source (hex, 64 bits)")

function(dv_hex_to_c_bytes hex out)
  string(REGEX MATCHALL ".." pairs "${hex}")
  set(list "")
  foreach(p IN LISTS pairs)
    list(APPEND list "0x${p}")
  endforeach()
  string(JOIN ", " joined ${list})
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

dv_hex_to_c_bytes(${DV_SEAL_KEY} DV_SEAL_KEY_BYTES)
dv_hex_to_c_bytes(${DV_SEAL_TAG_KEY} DV_SEAL_TAG_KEY_BYTES)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
  ${PROJECT_BINARY_DIR}/generated/dv_build_settings.h @ONLY)
