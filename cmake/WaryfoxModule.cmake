# Modules and their layers.
#
# A module is src/<module>/ with a CMakeLists.txt that declares its library
# and the modules it may use:
#
#   waryfox_module(<module> SOURCES <files...> [DEPENDS <modules...>] [LIBS <libraries...>])
#
# DEPENDS names only modules below it: a module listed later in
# WARYFOX_MODULES is refused at configure time. Each module's headers are
# reachable under "<module>/..." only through its own include root,
# build/include/<module>/<module> -> src/<module>, which a target sees only
# when it links the module (directly or through a module it depends on).
# So an include of a module that is not a dependency, such as one pointing
# up the layers, does not compile.

# Creates waryfox_<module> with its sources and dependencies.
function(waryfox_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPENDS;LIBS" ${ARGN})
  set(deps "")
  foreach(dep IN LISTS M_DEPENDS)
    if(NOT TARGET waryfox_${dep})
      message(FATAL_ERROR "module '${name}' may not depend on '${dep}': only modules "
                          "listed before it in WARYFOX_MODULES (the layers below it) are allowed")
    endif()
    list(APPEND deps waryfox_${dep})
  endforeach()
  add_library(waryfox_${name} ${M_SOURCES})
  target_link_libraries(waryfox_${name} PUBLIC ${deps} ${M_LIBS})
endfunction()

# Gives waryfox_<module> its own include root (called for every module after
# its CMakeLists.txt ran).
function(waryfox_module_include_root name)
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${name})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${name} ${root}/${name} SYMBOLIC)
  endif()
  target_include_directories(waryfox_${name} PUBLIC ${root})
endfunction()
