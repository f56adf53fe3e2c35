# A build for users is hardened as a distribution builds its packages:
# stack protection of every function with a local array or address taken,
# the C library's checked forms of its string and memory functions where the
# compiler knows the sizes, and relocations resolved at start and made
# read-only before the program runs. Debian's compiler adds none of these by
# itself (its packages get them from dpkg-buildflags).
#
# The sanitized test build and the fuzz build go without: the sanitizers
# check all of that and more, and the checked functions would hide
# overflows from them. The checked functions need optimisation, so a Debug
# build gets the other two only.
set(HALVANE_HARDENING_COMPILE_FLAGS -fstack-protector-strong
  $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
set(HALVANE_HARDENING_LINK_FLAGS "LINKER:-z,relro,-z,now")
if(NOT HALVANE_SANITIZE AND NOT HALVANE_FUZZ)
  add_compile_options(${HALVANE_HARDENING_COMPILE_FLAGS})
  add_link_options(${HALVANE_HARDENING_LINK_FLAGS})
endif()
