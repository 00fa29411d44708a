# Installs a peer's example configuration VEK_CONF (at install time, from
# cmake_install.cmake) where the program and its unit read it: /etc/vekctrl
# under the prefixes /usr and /usr/local, PREFIX/etc/vekctrl under any other
# (a staging tree). A file already there is the administrator's and is kept.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/*$")
    set(vek_conf_dir /etc/vekctrl)
else()
    set(vek_conf_dir "${CMAKE_INSTALL_PREFIX}/etc/vekctrl")
endif()
get_filename_component(vek_conf_name "${VEK_CONF}" NAME)
# file(INSTALL) puts DESTDIR in front by itself; the test for a kept file
# must do it here.
if(EXISTS "$ENV{DESTDIR}${vek_conf_dir}/${vek_conf_name}")
    message(STATUS "Kept: $ENV{DESTDIR}${vek_conf_dir}/${vek_conf_name} (the example is ${VEK_CONF})")
else()
    file(INSTALL "${VEK_CONF}" DESTINATION "${vek_conf_dir}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()
