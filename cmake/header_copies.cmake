# The pybind11 and NumPy headers of the extension, compiled from copies in
# the build folder.
#
# pip builds every install in a fresh temporary environment, so these headers
# sit under a new path each time. Compiled against that path, all bindings
# would be rebuilt by every `pip install .` of an unchanged checkout. The
# copies keep one path for the life of the build folder, and a copy is
# rewritten only when its content differs: a repeated install finds nothing
# to rebuild, while a new pybind11 or NumPy release rebuilds exactly what
# includes a changed header. (Installing without build isolation instead
# would build against the environment's NumPy, and the test tools pin it
# below the NumPy 2 the extension is built with.)
#
#   vx_header_copy(<target> <include folder> <subfolder>)
#     copies <include folder>/<subfolder> to
#     <build folder>/header_copies/<subfolder>; <target>, an INTERFACE
#     library made on first use, has header_copies as its system include
#     folder.

function(vx_header_copy target include subfolder)
  set(source ${include}/${subfolder})
  if(NOT IS_DIRECTORY "${source}")
    message(FATAL_ERROR "headers not found: '${source}'")
  endif()
  set(copies ${CMAKE_BINARY_DIR}/header_copies)
  file(GLOB_RECURSE headers RELATIVE ${source} ${source}/*)
  foreach(header IN LISTS headers)
    get_filename_component(folder ${copies}/${subfolder}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(COPY_FILE ${source}/${header} ${copies}/${subfolder}/${header} ONLY_IF_DIFFERENT)
  endforeach()
  if(NOT TARGET ${target})
    add_library(${target} INTERFACE)
    target_include_directories(${target} SYSTEM INTERFACE ${copies})
  endif()
endfunction()
