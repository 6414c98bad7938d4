# The public headers, included only with their folder: <larkspin/mainloop.h>,
# or <larkspin/larkspin.h> for all of them. Their bare names are on no
# include path, so they cannot clash with a program's own mainloop.h.
#
# The build folder gets the layout of an install: include/larkspin/ holds
# copies of the module headers, the umbrella header and the generated
# version header, and only include/ is an include directory, so that code
# built against the build tree (the examples, a project that adds this one
# with add_subdirectory or FetchContent, a Meson subproject) includes them
# the same way as code built against an installed copy. They are copies, not
# links: the header set installs what it finds there. CMake copies a header
# again (and reconfigures) whenever it changes; edit the one in its module
# folder.
set(LARKSPIN_STAGED_INCLUDEDIR ${PROJECT_BINARY_DIR}/include)
# Installed under include/larkspin-MAJOR/larkspin/, so that the headers of
# two major versions can be installed side by side; larkspin.pc and the
# CMake package give include/larkspin-MAJOR as the include directory.
set(LARKSPIN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/larkspin-${PROJECT_VERSION_MAJOR})
file(MAKE_DIRECTORY ${LARKSPIN_STAGED_INCLUDEDIR}/larkspin)
target_include_directories(larkspin PUBLIC
  $<BUILD_INTERFACE:${LARKSPIN_STAGED_INCLUDEDIR}>
  $<INSTALL_INTERFACE:${LARKSPIN_INSTALL_INCLUDEDIR}>)

# Adds a public header to the library's header set (installed under
# include/larkspin-MAJOR/larkspin/) by copying it into the staged folder.
# The header lies in the calling folder, or in the folder given as second
# argument. The set's base is the staged include/ folder, never the
# module's own, which would also put its private headers on users' paths.
function(larkspin_public_header header)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 1)
    set(dir ${ARGV1})
  endif()
  set(staged ${LARKSPIN_STAGED_INCLUDEDIR}/larkspin/${header})
  if(IS_SYMLINK ${staged}) # staged by an earlier version of this file
    file(REMOVE ${staged})
  endif()
  configure_file(${dir}/${header} ${staged} COPYONLY)
  target_sources(larkspin PUBLIC FILE_SET HEADERS BASE_DIRS ${LARKSPIN_STAGED_INCLUDEDIR}
                 FILES ${staged})
endfunction()

larkspin_public_header(larkspin.h ${PROJECT_SOURCE_DIR}/include/larkspin)

# Version macros from project(); generated, so it lies in the staged folder.
configure_file(${PROJECT_SOURCE_DIR}/cmake/larkspin-version.h.in
  ${LARKSPIN_STAGED_INCLUDEDIR}/larkspin/larkspin-version.h @ONLY)
target_sources(larkspin PUBLIC FILE_SET HEADERS
  BASE_DIRS ${LARKSPIN_STAGED_INCLUDEDIR}
  FILES ${LARKSPIN_STAGED_INCLUDEDIR}/larkspin/larkspin-version.h)
