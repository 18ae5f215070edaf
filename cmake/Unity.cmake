# APPLIANCE_UNITY_BUILD: the product's libraries and the appliance program
# compiled in chunks of several sources each (scripts/run-sim's build: a
# first build in a quarter of the steps). Sources that cannot share a chunk
# (names of their own that another source also defines, system headers that
# clash) are listed in cmake/unity_skip.txt and compiled alone.

function(appliance_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    appliance_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(appliance_unity_build)
  file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/unity_skip.txt skip REGEX "^[^#]")
  list(TRANSFORM skip PREPEND ${CMAKE_SOURCE_DIR}/)
  appliance_collect_targets(${CMAKE_SOURCE_DIR}/src targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    get_target_property(srcdir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    foreach(s ${sources})
      get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${srcdir})
      if(abs IN_LIST skip)
        set_source_files_properties(${s} TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()

option(APPLIANCE_UNITY_BUILD "Compile the product's sources in chunks (scripts/run-sim)" OFF)
if(APPLIANCE_UNITY_BUILD)
  appliance_unity_build()
endif()
