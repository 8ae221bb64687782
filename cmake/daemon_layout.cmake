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
# gold comes with binutils, so wherever GCC is: the order's fallback.
check_linker_flag(CXX "-fuse-ld=gold" VELLICOR_HAVE_GOLD)

# vellicor_daemon_layout(target order_file): links `target` as above. lld
# takes the order by symbol; gold takes it by section, the functions'
# sections as -ffunction-sections names them (GCC puts static initialisers
# under a prefix of their own). Without either the order is not applied;
# the program works the same, it only keeps more of itself resident.
function(vellicor_daemon_layout target order_file)
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(VELLICOR_HAVE_LLD)
    # A stale order names functions that are gone; lld skips them.
    target_link_options(${target} PRIVATE -fuse-ld=lld
      -Wl,--symbol-ordering-file=${order_file} -Wl,--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order_file})
  elseif(VELLICOR_HAVE_GOLD)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${order_file})
    file(STRINGS ${order_file} symbols REGEX "^[^#]")
    set(sections "")
    foreach(symbol IN LISTS symbols)
      string(APPEND sections ".text.${symbol}\n.text.startup.${symbol}\n")
    endforeach()
    set(sections_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.sections)
    file(WRITE ${sections_file} "${sections}")
    target_link_options(${target} PRIVATE -fuse-ld=gold
      -Wl,--section-ordering-file=${sections_file})
  endif()
endfunction()
