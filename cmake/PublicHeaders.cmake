# The public headers, included as users include them: <larkspin/mainloop.h>,
# <larkspin/larkspin.h> for all of them, or the bare <mainloop.h>.
#
# The build folder gets the layout of an install: include/larkspin/ holds
# links to the module headers and the umbrella header, and the generated
# version header, so that code built against the build tree (the examples, a
# project that adds this one with add_subdirectory or FetchContent) includes
# them the same way as code built against an installed copy.
set(LARKSPIN_STAGED_INCLUDEDIR ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${LARKSPIN_STAGED_INCLUDEDIR}/larkspin)
target_include_directories(larkspin PUBLIC
  $<BUILD_INTERFACE:${LARKSPIN_STAGED_INCLUDEDIR}>
  $<BUILD_INTERFACE:${LARKSPIN_STAGED_INCLUDEDIR}/larkspin>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/larkspin>)

# Adds a public header to the library's header set (installed under
# include/larkspin/) and links it into the staged folder. The header lies in
# the calling folder, or in the folder given as second argument.
function(larkspin_public_header header)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 1)
    set(dir ${ARGV1})
  endif()
  target_sources(larkspin PUBLIC FILE_SET HEADERS BASE_DIRS ${dir} FILES ${dir}/${header})
  file(CREATE_LINK ${dir}/${header} ${LARKSPIN_STAGED_INCLUDEDIR}/larkspin/${header} SYMBOLIC)
endfunction()

larkspin_public_header(larkspin.h ${PROJECT_SOURCE_DIR}/include/larkspin)

# Version macros from project(); generated, so it lies in the staged folder.
configure_file(${PROJECT_SOURCE_DIR}/cmake/larkspin-version.h.in
  ${LARKSPIN_STAGED_INCLUDEDIR}/larkspin/larkspin-version.h @ONLY)
target_sources(larkspin PUBLIC FILE_SET HEADERS
  BASE_DIRS ${LARKSPIN_STAGED_INCLUDEDIR}/larkspin
  FILES ${LARKSPIN_STAGED_INCLUDEDIR}/larkspin/larkspin-version.h)
