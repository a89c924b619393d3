# The front end's libraries are part of the build. Every file below web/assets/vendor/ that the
# front end's pages, modules and style sheets name must be there, copied from the versions the
# lockfile pins; configuring runs the vendoring (npm ci, from npm's cache where it holds them,
# then scripts/web-vendor.sh) when one is missing or the lockfile changed since the last copy,
# and stops with a message that says how to get them when it cannot. The install (and so cpack)
# checks again, so no package is ever made without them.
set(MDINDEX_WEB_DIR_SOURCE ${CMAKE_SOURCE_DIR}/web)
set(mdindex_vendor_stamp ${MDINDEX_WEB_DIR_SOURCE}/assets/vendor/.lockfile-sha256)

include(${CMAKE_CURRENT_LIST_DIR}/web-libraries.cmake)

function(mdindex_vendor_web_libraries)
  if(NOT EXISTS ${MDINDEX_WEB_DIR_SOURCE}/index.html)
    return()
  endif()
  file(SHA256 ${MDINDEX_WEB_DIR_SOURCE}/package-lock.json lock_hash)
  set(stamp "")
  if(EXISTS ${mdindex_vendor_stamp})
    file(READ ${mdindex_vendor_stamp} stamp)
  endif()
  mdindex_missing_web_libraries(missing)
  if(NOT missing AND stamp STREQUAL lock_hash)
    return()
  endif()
  set(how "install nodejs and npm (scripts/install-deps.sh nodejs npm), then run `npm ci` in web/ and scripts/web-vendor.sh, and configure again")
  find_program(MDINDEX_NPM npm)
  find_program(MDINDEX_NODE node)
  if(NOT MDINDEX_NPM OR NOT MDINDEX_NODE)
    message(FATAL_ERROR "web/: the front end's libraries are not in place (${missing}) and npm or node is missing: ${how}")
  endif()
  message(STATUS "Vendoring the front end's libraries from web/package-lock.json")
  execute_process(COMMAND ${MDINDEX_NPM} ci --prefer-offline --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${MDINDEX_WEB_DIR_SOURCE} RESULT_VARIABLE npm_status)
  if(NOT npm_status EQUAL 0)
    message(FATAL_ERROR "web/: npm ci failed (status ${npm_status}): the front end's libraries cannot be fetched; ${how}")
  endif()
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/web-vendor.sh RESULT_VARIABLE vendor_status)
  mdindex_missing_web_libraries(missing)
  if(NOT vendor_status EQUAL 0 OR missing)
    message(FATAL_ERROR "web/: scripts/web-vendor.sh left the front end without ${missing}: ${how}")
  endif()
  file(WRITE ${mdindex_vendor_stamp} ${lock_hash})
endfunction()

mdindex_vendor_web_libraries()
