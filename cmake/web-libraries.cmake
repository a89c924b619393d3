# Which of the libraries the front end names (web/assets/vendor/...) are missing; shared by the
# configure-time vendoring and the install-time check. Needs MDINDEX_WEB_DIR_SOURCE.
# Sets `out` to the vendor files the front end names that are missing.
function(mdindex_missing_web_libraries out)
  file(GLOB sources ${MDINDEX_WEB_DIR_SOURCE}/*.html ${MDINDEX_WEB_DIR_SOURCE}/assets/*.js
       ${MDINDEX_WEB_DIR_SOURCE}/assets/*.mjs ${MDINDEX_WEB_DIR_SOURCE}/assets/*.css)
  set(missing "")
  foreach(source ${sources})
    file(STRINGS ${source} lines REGEX "vendor/")
    foreach(line IN LISTS lines)
      string(REGEX MATCHALL "vendor/[A-Za-z0-9@+._/-]+" names "${line}")
      foreach(name IN LISTS names)
        if(NOT EXISTS ${MDINDEX_WEB_DIR_SOURCE}/assets/${name})
          list(APPEND missing assets/${name})
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES missing)
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()
