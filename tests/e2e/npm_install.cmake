# Installs a test suite's Node packages into DIR/node_modules, once: a tree
# that already holds the pinned main package is left alone, so runs from
# several build folders neither repeat nor disturb each other's install.
# Arguments: -DDIR=<folder of package.json> -DNPM=<npm> [-DPACKAGE=<main package>]
if(NOT PACKAGE)
  set(PACKAGE "@modelcontextprotocol/sdk")
endif()
file(READ "${DIR}/package.json" manifest)
string(JSON wanted GET "${manifest}" dependencies "${PACKAGE}")
set(installed_manifest "${DIR}/node_modules/${PACKAGE}/package.json")
if(EXISTS "${installed_manifest}")
  file(READ "${installed_manifest}" installed)
  string(JSON version GET "${installed}" version)
  if(version STREQUAL wanted)
    message(STATUS "${PACKAGE} ${version} is installed")
    return()
  endif()
endif()
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                WORKING_DIRECTORY "${DIR}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${result})")
endif()
