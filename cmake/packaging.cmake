# Install rules and the Debian package: the programs, their man pages (gzip -9n, as Debian ships
# them), bash completions, the web front end when the source tree holds it, and the licence and
# changelog under the doc folder. The same rules feed `cmake --install` and `cpack -G DEB`.
include(GNUInstallDirs)

find_program(MDINDEX_GZIP gzip REQUIRED)

set(MDINDEX_COMPLETIONS_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
set(MDINDEX_WEB_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/mdindex/web)
set(mdindex_compressed_files "")

# -n keeps the name and time out of the gzip header, so the same page gives the same bytes.
function(mdindex_gzipped source name)
  set(copy ${CMAKE_BINARY_DIR}/packaging/${name})
  add_custom_command(OUTPUT ${copy}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
                     COMMAND ${MDINDEX_GZIP} -9nf ${copy}
                     DEPENDS ${source}
                     COMMENT "Compressing ${name}"
                     VERBATIM)
  set(mdindex_compressed_files ${mdindex_compressed_files} ${copy}.gz PARENT_SCOPE)
endfunction()

# A program with its man page and its completion, all named after it.
function(mdindex_install_program program)
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # A stripped install (the package's) also drops the compilers' .comment notes, as Debian's own
  # stripping does.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
  # The page names the version; it is filled in here so that it never goes stale.
  set(page ${CMAKE_BINARY_DIR}/packaging/man/${program}.1)
  configure_file(${CMAKE_SOURCE_DIR}/man/${program}.1 ${page} @ONLY)
  mdindex_gzipped(${page} ${program}.1)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${program}.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/completions/${program}.bash
          DESTINATION ${MDINDEX_COMPLETIONS_DIR} RENAME ${program})
  set(mdindex_compressed_files ${mdindex_compressed_files} PARENT_SCOPE)
endfunction()

# The newest changelog entry names the version the package is built as; a version bump without
# an entry would ship a changelog that contradicts the package.
function(mdindex_check_changelog_version changelog)
  file(STRINGS ${changelog} first_line LIMIT_COUNT 1)
  if(NOT first_line MATCHES "^mdindex \\(([^)]+)\\) ")
    message(FATAL_ERROR "${changelog}: the first line is not a changelog entry head")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${changelog}: the newest entry is for ${CMAKE_MATCH_1}, "
                        "the project is ${PROJECT_VERSION}: add an entry")
  endif()
endfunction()

mdindex_install_program(mdindex)
if(TARGET mdindex-serve)
  mdindex_install_program(mdindex-serve)
endif()
mdindex_install_program(mdindex-new)
mdindex_install_program(mdindex-publish)

# web/assets/vendor/ is filled at configure time (cmake/web-vendor.cmake) and not checked in; the
# install, and so every package, stops when a library the front end names is not there.
if(EXISTS ${CMAKE_SOURCE_DIR}/web/index.html)
  install(CODE "
    set(MDINDEX_WEB_DIR_SOURCE \"${CMAKE_SOURCE_DIR}/web\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/web-libraries.cmake\")
    mdindex_missing_web_libraries(missing)
    if(missing)
      message(FATAL_ERROR \"web/: the front end's libraries are missing (\${missing}): configure again, which vendors them\")
    endif()")
  install(FILES ${CMAKE_SOURCE_DIR}/web/index.html ${CMAKE_SOURCE_DIR}/web/404.html DESTINATION ${MDINDEX_WEB_INSTALL_DIR})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/assets DESTINATION ${MDINDEX_WEB_INSTALL_DIR}
          PATTERN ".*" EXCLUDE)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME mdindex)
endif()

set(mdindex_changelog ${CMAKE_SOURCE_DIR}/packaging/changelog)
mdindex_check_changelog_version(${mdindex_changelog})
mdindex_gzipped(${mdindex_changelog} changelog)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

add_custom_target(mdindex_compressed_docs ALL DEPENDS ${mdindex_compressed_files})

if(MDINDEX_TESTS)
  add_test(NAME completions
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/completions_test.sh
                   ${CMAKE_SOURCE_DIR}/completions/mdindex.bash
                   ${CMAKE_SOURCE_DIR}/completions/mdindex-serve.bash
                   ${CMAKE_SOURCE_DIR}/completions/mdindex-new.bash
                   ${CMAKE_SOURCE_DIR}/completions/mdindex-publish.bash)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mdindex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The mdindex developers")
set(CPACK_PACKAGE_CONTACT "The mdindex developers <developers@mdindex.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "XML index builder for a file-based Markdown site")
# CPack does not wrap the description: each line is one line of the control file (at most 80).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "mdindex reads a site root that holds config.xml and a _post/ tree of Markdown"
       "posts and writes the XML index files a web front end serves from: the class"
       "tree, the archive by date, the list of recent updates, one post list per class"
       "and per tag, the tag index and a site map. It also searches the posts for a"
       "regular expression.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_HOMEPAGE_URL ${MDINDEX_PRODUCT_URL})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
include(CPack)
