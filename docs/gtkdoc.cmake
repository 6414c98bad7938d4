# Builds the HTML reference with gtk-doc, from scratch each time, so that
# every warning shows on every build. Run by the docs target as
#   cmake -DHEADERS=dir -DMAIN_XML=file -DOUT=dir -DVERSION=x.y.z
#         -DGLIB_HTML=dir -DFATAL=ON|OFF -P gtkdoc.cmake
# GLIB_HTML is GLib's installed reference (share/gtk-doc/html/glib).
# HEADERS is the staged folder of public headers (include/larkspin in the
# build folder). With FATAL on, any warning of the tools, any undocumented,
# undeclared or unused symbol and any page missing from the book fails the
# build; otherwise they are printed.
set(module larkspin)
set(problems "")

# Runs one tool in `dir`; its warnings are collected, a failure stops here.
function(run_tool dir)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  list(GET ARGN 0 tool)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${tool} failed (${result}):\n${output}")
  endif()
  string(REGEX MATCHALL "[^\n]*[Ww]arning[^\n]*" warnings "${output}")
  foreach(warning IN LISTS warnings)
    string(APPEND problems "${tool}: ${warning}\n")
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

# OUT is also CMake's folder for the docs target: only gtk-doc's files go.
file(GLOB generated ${OUT}/${module}-* ${OUT}/*.stamp)
file(REMOVE_RECURSE ${OUT}/xml ${OUT}/html ${generated})
file(MAKE_DIRECTORY ${OUT}/xml ${OUT}/html)
configure_file(${MAIN_XML} ${OUT}/${module}-docs.xml COPYONLY)
# The entities the book and gtk-doc's generated pages refer to.
file(WRITE ${OUT}/xml/gtkdocentities.ent
  "<!ENTITY package \"${module}\">\n"
  "<!ENTITY package_name \"${module}\">\n"
  "<!ENTITY package_string \"${module} ${VERSION}\">\n"
  "<!ENTITY package_version \"${VERSION}\">\n")

# One section per header; the umbrella header declares nothing of its own.
run_tool(${OUT} gtkdoc-scan --module=${module} --source-dir=${HEADERS}
  --rebuild-sections --rebuild-types --ignore-headers=larkspin.h)
run_tool(${OUT} gtkdoc-mkdb --module=${module} --output-format=xml
  --source-dir=${HEADERS} --main-sgml-file=${module}-docs.xml)
# gtk-doc always makes an index of deprecated symbols. While it is empty
# the book leaves it out (the navigation would link to a page never made);
# once something is deprecated, gtkdoc-check asks for it in the book.
file(READ ${OUT}/xml/api-index-deprecated.xml deprecated)
if(NOT deprecated MATCHES "<indexentry")
  file(REMOVE ${OUT}/xml/api-index-deprecated.xml)
endif()
run_tool(${OUT}/html gtkdoc-mkhtml --path=${OUT} ${module} ../${module}-docs.xml)
# Links to GLib's reference where it is installed (Debian: libglib2.0-doc).
# gtkdoc-fixxref makes them relative (../glib/...), which holds only where
# this book is installed beside GLib's; gtkdoc-rebase then points them at
# GLib's installed reference by its absolute path, so that they resolve
# wherever the book lies: in the build folder, under /usr/local or any
# other prefix.
set(extra_dirs "")
if(IS_DIRECTORY ${GLIB_HTML})
  set(extra_dirs --extra-dir=${GLIB_HTML})
endif()
run_tool(${OUT} gtkdoc-fixxref --module=${module} --module-dir=html
  --html-dir=${OUT} ${extra_dirs})
run_tool(${OUT} gtkdoc-rebase --html-dir=${OUT}/html)

# Undocumented, incomplete, undeclared and unused symbols, and pages left
# out of the book.
execute_process(COMMAND ${CMAKE_COMMAND} -E env DOC_MODULE=${module}
    DOC_MAIN_SGML_FILE=${module}-docs.xml BUILDDIR=. gtkdoc-check
  WORKING_DIRECTORY ${OUT}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  string(APPEND problems "gtkdoc-check:\n${output}")
  foreach(list undocumented undeclared unused)
    file(READ ${OUT}/${module}-${list}.txt listed)
    string(APPEND problems "${module}-${list}.txt:\n${listed}")
  endforeach()
endif()

# Links between the pages: each must lead to a page that was built. (The
# installed book's links, GLib's included, are checked by the docs_links
# test.)
file(GLOB pages ${OUT}/html/*.html)
foreach(page IN LISTS pages)
  file(READ ${page} text)
  string(REGEX MATCHALL "href=\"[^\":#/]+\\.html" links "${text}")
  list(REMOVE_DUPLICATES links)
  foreach(link IN LISTS links)
    string(SUBSTRING "${link}" 6 -1 target)
    if(NOT EXISTS ${OUT}/html/${target})
      get_filename_component(name ${page} NAME)
      string(APPEND problems "${name} links to ${target}, which was not built\n")
    endif()
  endforeach()
endforeach()

if(problems STREQUAL "")
  message(STATUS "API reference: ${OUT}/html/index.html")
else()
  message(NOTICE "gtk-doc warnings:\n${problems}")
  if(FATAL)
    message(FATAL_ERROR "the API reference has warnings (LARKSPIN_WERROR is on)")
  endif()
  message(STATUS "API reference, with warnings: ${OUT}/html/index.html")
endif()
