# The project's one version, and a fingerprint of the build's identity settings, in the generated
# header dv_version.h. The fingerprint is the first 8 hex digits of SHA-256 over the four settings
# (never the settings themselves), so two builds with different keys tell themselves apart in
# --version while nothing of the keys can be read back from it.

# Hashed text: "DV_SEAL_KEY=<hex>;DV_SEAL_TAG_KEY=<hex>;DV_SEAL_SEED=<hex>;DV_DIGIT_SOURCE_STATE=<hex>"
# with the hex digits in lower case, so -DDV_SEAL_KEY=ABCD... and abcd... agree.
set(dv_identity_settings "")
foreach(name IN ITEMS DV_SEAL_KEY DV_SEAL_TAG_KEY DV_SEAL_SEED DV_DIGIT_SOURCE_STATE)
  string(TOLOWER "${${name}}" value)
  list(APPEND dv_identity_settings "${name}=${value}")
endforeach()
string(SHA256 dv_identity_hash "${dv_identity_settings}")
string(SUBSTRING "${dv_identity_hash}" 0 8 DV_BUILD_FINGERPRINT)
unset(dv_identity_settings)
unset(dv_identity_hash)
unset(value)

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
  ${PROJECT_BINARY_DIR}/generated/dv_version.h @ONLY)
