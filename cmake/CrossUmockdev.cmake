# A program that names umockdev-wrapper as its emulator runs, in a cross
# build, under the wrapper and then the target's emulator: the wrapper sets
# the preload, the emulator (cmake/armhf-run) hands it to the program.
function(dh_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    dh_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

dh_collect_targets(${PROJECT_SOURCE_DIR} dh_all_targets)
foreach(target IN LISTS dh_all_targets)
  get_target_property(emulator ${target} CROSSCOMPILING_EMULATOR)
  if(emulator STREQUAL "umockdev-wrapper")
    set_target_properties(${target} PROPERTIES
      CROSSCOMPILING_EMULATOR "umockdev-wrapper;${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
endforeach()
