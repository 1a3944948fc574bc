# What `cmake --install` lays out, as the Debian package (scripts/package)
# ships it: the binary, the sample configuration under /etc, the systemd unit,
# the service user, and the documentation. /etc and /lib are absolute: the
# package installs under the /usr prefix, where GNUInstallDirs would put the
# configuration in /usr/etc.
include(GNUInstallDirs)

install(TARGETS korvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES configs/config.yaml DESTINATION /etc/korvane)
install(FILES packaging/korvane.service DESTINATION /lib/systemd/system)
install(FILES packaging/korvane.sysusers DESTINATION lib/sysusers.d RENAME korvane.conf)
install(FILES README.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
