# COM/WMI for the drive scanner: the system's own on Windows; on Linux our backend that
# answers the scanner's queries from sysfs and the mount table.
if(WIN32)
  target_link_libraries(tamo_platform INTERFACE ole32 oleaut32 wbemuuid)
else()
  add_library(tamo_storage_linux STATIC
    ${CMAKE_CURRENT_LIST_DIR}/linux/storage_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/storage_table.h
    ${CMAKE_CURRENT_LIST_DIR}/linux/linux_wmi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/linux_wmi.h
    ${CMAKE_CURRENT_LIST_DIR}/linux/com_runtime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/udisks_mounter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/udisks_mounter.h)
  target_include_directories(tamo_storage_linux PUBLIC ${CMAKE_CURRENT_LIST_DIR}/linux)
  target_link_libraries(tamo_storage_linux PUBLIC tamo_compat tamo_linux_text tamo_drive_mounts PRIVATE PkgConfig::LIBSYSTEMD)
  tamo_strict(tamo_storage_linux)
  target_link_libraries(tamo_platform INTERFACE tamo_storage_linux)
endif()
