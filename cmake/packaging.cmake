# Installing and packaging: the six programs in <prefix>/bin, the README in <prefix>/share/doc/<package>/, and
# a Debian package of the same tree (`cpack -G DEB` in the build directory).
#
# The launchers start the batch program `dunmere` that stands beside their own executable; `dunmere` is the
# site's, not ours, so it is neither built for nor shipped in the package: a site puts its own next to them.
# The stand-in the launcher tests build is left out for the same reason.
include(GNUInstallDirs)

set(TOVRA_PACKAGE_NAME tovra-tools)
set(TOVRA_PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TOVRA_PACKAGE_NAME})

foreach(program velmora brastel talusk morvit plendra kastiro)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
# The repository holds no licence text; the README is all the documentation there is to install.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${TOVRA_PACKAGE_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TOVRA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WRF forecast pipeline tools: globe publisher, GRIB converter, launchers")
# Lines of the long description stay under 80 columns, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "velmora publishes WRF output tapes (NetCDF classic and netCDF-4) as
compressed globe files and carries the precipitation accumulation from frame
to frame; brastel converts GRIB1 and GRIB2 analyses into WPS intermediate
files; talusk, morvit, plendra and kastiro start the site's batch program
dunmere, which the site places beside them in the same directory.")
set(CPACK_PACKAGE_CONTACT "tovra tools maintainers <maintainers@tovra.invalid>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The libraries the programs link are found by dpkg-shlibdeps from the executables themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# zlib is the one library velmora loads with dlopen (libz.so.1, for compress2 and compressBound), so
# dpkg-shlibdeps cannot see it. It is a dependency, not a recommendation: without it `static` and `frame`,
# the actions velmora exists for, fail on every tape. The version is the one dpkg-shlibdeps would derive
# from zlib1g's symbols file for those two functions (compressBound came with 1:1.2.0). CPack appends the
# dependencies shlibdeps finds to this one.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "zlib1g (>= 1:1.2.0)")
include(CPack)
