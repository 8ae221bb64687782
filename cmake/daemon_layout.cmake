# How the daemon's program is laid out, for the memory an idle daemon keeps.
# The kernel maps a program's code in blocks of 64 KiB around each page
# touched, so code that start-up and the idle loops run, spread over the
# whole program, makes most of it resident. A Release build puts every
# function in a section of its own; the daemon's link then drops what
# nothing calls and, with lld, places the functions listed in an order file
# (scripts/daemon-order writes it from a profiled start) side by side.
include(CheckLinkerFlag)

add_compile_options($<$<CONFIG:Release>:-ffunction-sections> $<$<CONFIG:Release>:-fdata-sections>)
check_linker_flag(CXX "-fuse-ld=lld" VELLICOR_HAVE_LLD)

# vellicor_daemon_layout(target order_file): links `target` as above. Without
# lld the order is not applied; the program works the same, it only keeps
# more of itself resident.
function(vellicor_daemon_layout target order_file)
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(VELLICOR_HAVE_LLD)
    # A stale order names functions that are gone; lld skips them.
    target_link_options(${target} PRIVATE -fuse-ld=lld
      -Wl,--symbol-ordering-file=${order_file} -Wl,--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order_file})
  endif()
endfunction()
