# Warnings are errors in our own code; third-party headers come in as SYSTEM includes.
function(tamo_strict target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /WX)
  else()
    # C and C++ only: the resource compiler of a Windows build takes none of these.
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra;-Wpedantic;-Werror>")
  endif()
endfunction()

if(TAMO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TAMO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(TAMO_SANITIZE)
  message(FATAL_ERROR "TAMO_SANITIZE must be empty, 'address' or 'thread'")
endif()

# A Windows build keeps nothing of the machine or the moment it ran on, so that two
# builds of one commit give the same exe: no source path (the library's log macros
# carry __FILE__ into the program) and no link time in the PE header.
if(WIN32 AND NOT MSVC)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>")
  add_link_options(-Wl,--no-insert-timestamp)
endif()
