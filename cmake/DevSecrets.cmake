# Build-time secrets: generate whatever is missing in DVZEL_SECRETS_DIR at
# configure time. Nothing secret lives in the source tree.
# The kind of key a newly made server certificate gets: rsa2048 (browsers and
# every TLS client take it) or ecdsa-p256 (a cheaper handshake).
set(DVZEL_SERVER_KEY "rsa2048" CACHE STRING "Key of a new server certificate: rsa2048 or ecdsa-p256")
set_property(CACHE DVZEL_SERVER_KEY PROPERTY STRINGS rsa2048 ecdsa-p256)
execute_process(
  COMMAND "${CMAKE_SOURCE_DIR}/scripts/gen-dev-secrets.sh" "${DVZEL_SECRETS_DIR}" "${DVZEL_SERVER_KEY}"
  RESULT_VARIABLE dvzel_secrets_result)
if(NOT dvzel_secrets_result EQUAL 0)
  message(FATAL_ERROR "Could not generate the development secrets in ${DVZEL_SECRETS_DIR}")
endif()

set(DVZEL_SECRET_FILES
  server.crt server.key token-signing.key token-signing.pub
  param.key credential.key list.key record.key
  codesign-root.crt codesign.crt codesign.key pinned-thumbprints.txt)
set(DVZEL_SECRET_PATHS "")
foreach(f IN LISTS DVZEL_SECRET_FILES)
  list(APPEND DVZEL_SECRET_PATHS "${DVZEL_SECRETS_DIR}/${f}")
endforeach()
