# Packages: a .deb of the Linux build, a .zip of the Windows build.
# `make package` runs cpack in both build trees; the packages land in
# build/packages. The version of both, of the manual and of the changelog is
# project()'s.
set(CPACK_PACKAGE_NAME fatscope)
set(CPACK_PACKAGE_VENDOR "the fatscope authors")
set(CPACK_PACKAGE_CONTACT "fatscope maintainers <maintainers@users.noreply.c-seed-5aaea6f6.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read-only inspector of FAT12, FAT16, FAT32 and exFAT volumes")
set(CPACK_PACKAGE_DESCRIPTION "fatscope reads a FAT12, FAT16, FAT32 or exFAT volume, a whole disk (MBR or
GPT) or an image of either, sector by sector, and prints its partition
tables, its boot sector as a hex dump and a summary of its fields, a census
of the file allocation table and one line for every directory entry of the
whole tree. It also checks a volume's consistency, draws a map of its
regions and clusters (on the terminal or as SVG), copies files out of it,
deleted ones too, says which file a cluster or a sector belongs to, and
writes JSON Lines and body files for scripts and timelines.
It never writes to the source, and it reads damaged volumes to the end.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

include(${CMAKE_CURRENT_LIST_DIR}/release_notes.cmake)
fatscope_check_news(${CMAKE_SOURCE_DIR}/NEWS ${PROJECT_VERSION})

if(WIN32)
  # A flat folder for Windows users: fatscope.exe, LICENSE.txt and the
  # quick start README.txt, both texts with CR LF line ends.
  configure_file(${CMAKE_SOURCE_DIR}/doc/README-windows.txt.in ${CMAKE_BINARY_DIR}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  configure_file(${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/LICENSE.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS fatscope RUNTIME DESTINATION .)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_BINARY_DIR}/LICENSE.txt DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME fatscope-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  # The manual and the changelog gzipped, the licence as a machine-readable
  # copyright file: what Debian's policy asks of every package.
  include(GNUInstallDirs)
  set(FATSCOPE_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
  configure_file(${CMAKE_SOURCE_DIR}/doc/fatscope.1.in ${FATSCOPE_DOC_DIR}/fatscope.1 @ONLY)
  fatscope_debian_changelog(${CMAKE_SOURCE_DIR}/NEWS "${CPACK_PACKAGE_CONTACT}"
                            ${FATSCOPE_DOC_DIR}/changelog)
  fatscope_debian_copyright(${CMAKE_SOURCE_DIR}/LICENSE ${FATSCOPE_DOC_DIR}/copyright)
  find_program(FATSCOPE_GZIP gzip REQUIRED)
  foreach(text fatscope.1 changelog)
    # -n: no name or time stamp in the header, so the bytes depend on the text only.
    add_custom_command(OUTPUT ${FATSCOPE_DOC_DIR}/${text}.gz
                       COMMAND ${FATSCOPE_GZIP} -9 -n -k -f ${FATSCOPE_DOC_DIR}/${text}
                       DEPENDS ${FATSCOPE_DOC_DIR}/${text} VERBATIM)
  endforeach()
  add_custom_target(fatscope_docs ALL
                    DEPENDS ${FATSCOPE_DOC_DIR}/fatscope.1.gz ${FATSCOPE_DOC_DIR}/changelog.gz)

  install(TARGETS fatscope RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Strip leaves the toolchain's .comment notes; the package does not need them.
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/fatscope\"
                                COMMAND_ERROR_IS_FATAL ANY)")
  install(FILES ${FATSCOPE_DOC_DIR}/fatscope.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md ${FATSCOPE_DOC_DIR}/changelog.gz ${FATSCOPE_DOC_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The guides the README links to, beside it as in the sources.
  file(GLOB FATSCOPE_GUIDES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/doc/*.md)
  install(FILES ${FATSCOPE_GUIDES} doc/map-demo.svg DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)
  install(FILES doc/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME fatscope)
  # Where bash-completion loads a command's completion on first use.
  install(FILES doc/fatscope.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME fatscope)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "dosfstools, mtools")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()

include(CPack)
