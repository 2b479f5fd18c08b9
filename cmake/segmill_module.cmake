# segmill_module(<name> [DEPS <module>...] [LIBS <target>...] [SOURCES <file>...])
#
# Builds pkg/<name>/*.cpp into the static library segmill_<name>, linked to the
# libraries of the modules it names in DEPS. Before the library builds, every
# header and source of the module is checked: an #include "pkg/<other>/..."
# of a module not named in DEPS fails the build, so the module graph stays the
# one declared here, with no back-references.
function(segmill_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;SOURCES" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/pkg/${name})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
  list(FILTER sources EXCLUDE REGEX ".*/fuzz_[^/]*\\.cpp$")
  add_library(segmill_${name} STATIC ${sources} ${M_SOURCES})
  target_include_directories(segmill_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  foreach(dep ${M_DEPS})
    if(NOT TARGET segmill_${dep})
      message(FATAL_ERROR "module ${name} names ${dep}, which is not declared before it")
    endif()
    target_link_libraries(segmill_${name} PUBLIC segmill_${dep})
  endforeach()
  target_link_libraries(segmill_${name} PUBLIC ${M_LIBS})

  set(stamp ${CMAKE_BINARY_DIR}/module-graph/${name}.ok)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DMODULE=${name} "-DALLOWED=${M_DEPS}" -DDIR=${dir} -DSTAMP=${stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_module_includes.cmake
    DEPENDS ${sources} ${headers} ${CMAKE_SOURCE_DIR}/cmake/check_module_includes.cmake
    COMMENT "Checking the includes of module ${name}"
    VERBATIM)
  add_custom_target(segmill_${name}_graph DEPENDS ${stamp})
  add_dependencies(segmill_${name} segmill_${name}_graph)
  set_property(GLOBAL APPEND PROPERTY SEGMILL_MODULES segmill_${name})
endfunction()
