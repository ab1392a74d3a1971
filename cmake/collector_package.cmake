# The collector's CPack component: with packages per component
# (CPACK_DEB_COMPONENT_INSTALL) it becomes the package tarvik-collector;
# in a single package it is one part of it.
set(CPACK_COMPONENT_COLLECTOR_DISPLAY_NAME "tarvik-collector")
set(CPACK_COMPONENT_COLLECTOR_DESCRIPTION
  "The collector service: polls every station line, collects every file, sends queued files,
keeps a journal (SQLite) and serves a web page and a JSON API. With its systemd unit,
man page and a commented example configuration.")
set(CPACK_DEBIAN_COLLECTOR_PACKAGE_NAME tarvik-collector)
set(CPACK_DEBIAN_COLLECTOR_PACKAGE_SECTION net)
set(CPACK_DEBIAN_COLLECTOR_FILE_NAME DEB-DEFAULT)
