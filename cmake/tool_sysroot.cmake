# The vexlo tool in a cross build: it links the target's libsndfile, FFTW, cairo and libsoxr,
# found by pkg-config in VEXLO_TOOL_SYSROOT, a tree of the target's Debian packages
# unpacked as they would be installed (scripts/tool_sysroot.sh makes one).
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine OUTPUT_VARIABLE VEXLO_TOOL_TRIPLET
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(root ${VEXLO_TOOL_SYSROOT})
if(NOT IS_DIRECTORY ${root}/usr/lib/${VEXLO_TOOL_TRIPLET}/pkgconfig)
  message(FATAL_ERROR "VEXLO_TOOL_SYSROOT=${root} holds no ${VEXLO_TOOL_TRIPLET} libraries "
                      "(no usr/lib/${VEXLO_TOOL_TRIPLET}/pkgconfig): make it with "
                      "scripts/tool_sysroot.sh")
endif()
# pkg-config reads only the tree's files and prefixes the paths they name with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${root})
set(ENV{PKG_CONFIG_LIBDIR}
    "${root}/usr/lib/${VEXLO_TOOL_TRIPLET}/pkgconfig:${root}/usr/lib/pkgconfig:${root}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# The tree's /usr/include is not the compiler's, so pkg-config must not drop it.
set(ENV{PKG_CONFIG_ALLOW_SYSTEM_CFLAGS} 1)
set(ENV{PKG_CONFIG_ALLOW_SYSTEM_LIBS} 1)
# The libraries pkg-config names are found where it says, inside the tree.
list(APPEND CMAKE_FIND_ROOT_PATH ${root})
# The linker follows the libraries' own dependencies into the tree.
add_link_options(-Wl,-rpath-link,${root}/usr/lib/${VEXLO_TOOL_TRIPLET}
                 -Wl,-rpath-link,${root}/lib/${VEXLO_TOOL_TRIPLET})
# Target programs made from here on (the tool, should a build step run it) run under the
# emulator with the tree as their root, where the tool's libraries are.
list(FIND CMAKE_CROSSCOMPILING_EMULATOR -L prefix_flag)
if(prefix_flag GREATER -1)
  math(EXPR prefix_index "${prefix_flag} + 1")
  list(REMOVE_AT CMAKE_CROSSCOMPILING_EMULATOR ${prefix_index})
  list(INSERT CMAKE_CROSSCOMPILING_EMULATOR ${prefix_index} ${root})
endif()
unset(root)
