# Installs the suite's Node packages into tests/e2e/node_modules, once: a tree
# that already holds the pinned client is left alone, so runs from several
# build folders neither repeat nor disturb each other's install.
# Arguments: -DDIR=<tests/e2e> -DNPM=<npm>
file(READ "${DIR}/package.json" manifest)
string(JSON wanted GET "${manifest}" dependencies "@modelcontextprotocol/sdk")
set(installed_manifest "${DIR}/node_modules/@modelcontextprotocol/sdk/package.json")
if(EXISTS "${installed_manifest}")
  file(READ "${installed_manifest}" installed)
  string(JSON version GET "${installed}" version)
  if(version STREQUAL wanted)
    message(STATUS "@modelcontextprotocol/sdk ${version} is installed")
    return()
  endif()
endif()
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                WORKING_DIRECTORY "${DIR}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${result})")
endif()
