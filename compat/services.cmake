# Service control manager backend (tamo_svc.h), and the keeper of the program's debt to
# the service (tamo_keeper.h).
if(WIN32)
  add_library(tamo_svc_keeper_msw STATIC ${CMAKE_CURRENT_LIST_DIR}/msw/service_keeper_companion.cpp)
  target_link_libraries(tamo_svc_keeper_msw PUBLIC tamo_compat)
  tamo_strict(tamo_svc_keeper_msw)
  target_link_libraries(tamo_platform INTERFACE tamo_svc_keeper_msw advapi32)
else()
  # systemd over D-Bus: the service "X" is the unit "X.service".
  add_library(tamo_svc_systemd STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/services_systemd.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/linux/systemd_calls.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/linux/service_keeper_systemd.cpp)
  target_link_libraries(tamo_svc_systemd PUBLIC tamo_compat PRIVATE tamo_linux_text PkgConfig::LIBSYSTEMD)
  tamo_strict(tamo_svc_systemd)
  target_link_libraries(tamo_platform INTERFACE tamo_svc_systemd)
endif()
