# Settings and the subsystem library rule shared by the extension build, the
# benchmark drivers and the C++ checks (all three configure src/ with this).
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
# Results must match the host's double arithmetic bit for bit: no fused
# multiply-add contraction, no fast-math.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(VX_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
set(VX_FP_FLAGS -ffp-contract=off -fno-fast-math)
# Headers are included by folder from src/: "common/errors.h",
# "volume_mesh/extrude_layers.h", "formats/plot3d.h".
set(VX_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/../src)

# vx_subsystem(<folder> [DEPENDS <target>...])
#
# The library vx_<folder> of the .cpp and .c files directly in the calling
# folder (a file added there joins at the next build; subfolders are not
# searched). A folder without sources yet gives a header-only library.
function(vx_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(target vx_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_compile_options(${target} PRIVATE ${VX_WARNINGS} ${VX_FP_FLAGS})
    target_include_directories(${target} PUBLIC ${VX_SOURCE_ROOT})
    target_link_libraries(${target} PUBLIC ${ARG_DEPENDS} m)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${VX_SOURCE_ROOT})
    target_link_libraries(${target} INTERFACE ${ARG_DEPENDS})
  endif()
endfunction()
