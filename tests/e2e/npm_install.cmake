# Installs a test suite's pinned Node packages into DIR/node_modules (DIR
# holds copies of its package.json and package-lock.json), once: when the
# install that is there was made from the same package-lock.json, npm is not
# run at all, so a build folder that has its packages needs no network. Runs
# that start together in one build folder take turns.
# Arguments: -DDIR=<folder of package.json> -DNPM=<npm> -DPACKAGE=<main package>
set(stamp "${DIR}/node_modules/.installed-package-lock.json")
file(LOCK "${DIR}/npm_install.lock" GUARD PROCESS TIMEOUT 600)
file(READ "${DIR}/package-lock.json" lock)
if(EXISTS "${stamp}" AND EXISTS "${DIR}/node_modules/${PACKAGE}/package.json")
  file(READ "${stamp}" installed)
  if(installed STREQUAL lock)
    message(STATUS "${PACKAGE} is installed in ${DIR}")
    return()
  endif()
endif()
execute_process(COMMAND "${NPM}" ci --prefer-offline --no-audit --no-fund
                WORKING_DIRECTORY "${DIR}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${result})")
endif()
file(COPY_FILE "${DIR}/package-lock.json" "${stamp}")
