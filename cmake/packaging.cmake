# Packages: a .deb of the Linux build, a .zip of the Windows build.
# `make package` runs cpack in both build trees; the packages land in
# build/packages.
set(CPACK_PACKAGE_NAME fatscope)
set(CPACK_PACKAGE_VENDOR "fatscope developers")
set(CPACK_PACKAGE_CONTACT "fatscope maintainers <maintainers@users.noreply.c-seed-5aaea6f6.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read-only FAT32 inspector for disks, SD cards and images")
set(CPACK_PACKAGE_DESCRIPTION "fatscope reads a FAT32 volume, a whole disk or an image of
either sector by sector and prints its master boot record, boot sector, a
census of the file allocation table and a listing of every directory entry.
It never writes to the source.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  # fatscope.exe and README.md side by side at the top of the archive.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME fatscope-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "dosfstools, mtools")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()

include(CPack)
