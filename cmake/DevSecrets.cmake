# Build-time secrets: generate whatever is missing in DVZEL_SECRETS_DIR at
# configure time. Nothing secret lives in the source tree.
execute_process(
  COMMAND "${CMAKE_SOURCE_DIR}/scripts/gen-dev-secrets.sh" "${DVZEL_SECRETS_DIR}"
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
