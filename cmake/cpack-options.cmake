# Per package kind (CPACK_PROJECT_CONFIG_FILE): the Debian package installs
# under /usr; the tarball unpacks to a folder with bin/, lib/ and share/,
# to be put anywhere.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
endif()
