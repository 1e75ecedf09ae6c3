# COM/WMI for the drive scanner: the system's own on Windows; on Linux our backend that
# answers the scanner's queries from sysfs and the mount table.
if(WIN32)
  target_link_libraries(tamo_platform INTERFACE ole32 oleaut32 wbemuuid)
else()
  set(storage_linux_sources
    mount_table.cpp mount_table.h            # mountinfo parsing, mounts out of sight
    mount_table_watch.cpp mount_table_watch.h  # the parsed table kept while unchanged
    sysfs_disks.cpp sysfs_disks.h            # disk drives, captions, partitions
    disk_cache.cpp disk_cache.h              # what the drive query keeps between passes
    linux_wmi.cpp linux_wmi.h                # the WMI objects the scanner talks to
    com_runtime.cpp                          # CoInitializeEx and friends
    machine_locator.cpp                      # the locator CoCreateInstance hands out
    udisks_mounter.cpp udisks_mounter.h)     # asks UDisks2 to mount the device
  list(TRANSFORM storage_linux_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/linux/)
  # The fuzz target builds the same sources, with those of tamo_linux_files, tamo_linux_text
  # and tamo_drive_mounts, under its own instrumentation.
  set_property(GLOBAL PROPERTY tamo_storage_linux_sources ${storage_linux_sources})
  add_library(tamo_storage_linux STATIC ${storage_linux_sources})
  target_include_directories(tamo_storage_linux PUBLIC ${CMAKE_CURRENT_LIST_DIR}/linux)
  target_link_libraries(tamo_storage_linux PUBLIC tamo_compat tamo_linux_text tamo_linux_files tamo_drive_mounts PRIVATE PkgConfig::LIBSYSTEMD)
  tamo_strict(tamo_storage_linux)
  target_link_libraries(tamo_platform INTERFACE tamo_storage_linux)
endif()
