# Service control manager backend (tamo_svc.h).
if(WIN32)
  target_link_libraries(tamo_platform INTERFACE advapi32)
else()
  # systemd over D-Bus: the service "X" is the unit "X.service".
  add_library(tamo_svc_systemd STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/services_systemd.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/linux/systemd_calls.cpp)
  target_link_libraries(tamo_svc_systemd PUBLIC tamo_compat PRIVATE tamo_linux_text PkgConfig::LIBSYSTEMD)
  tamo_strict(tamo_svc_systemd)
  target_link_libraries(tamo_platform INTERFACE tamo_svc_systemd)
endif()
