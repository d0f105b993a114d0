# The layers of the program, one static library per source folder.
#
# A layer sees only its own headers and those of the layers it names in DEPENDS (and theirs):
# each library puts on the include path a folder of its own that holds links to its own
# headers only, under their paths from src/ ("platform/fat/fat_drive.h"). A header of a layer
# that is not a dependency is simply not there, so an include that reaches up a layer or across
# to another machine's folder fails to compile. An include written relative to the file
# ("../run/driver.h") would get around that, so configuring refuses any.
#
#   kestan_layer(NAME FOLDER [DEPENDS layer...] [LIBRARIES library...])
#
# FOLDER is the folder below src/ ("platform/fat"); its .cpp files are the library's sources.
# LIBRARIES are outside libraries (imported targets) the layer's code calls.

set(KESTAN_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

function(kestan_layer name folder)
  cmake_parse_arguments(LAYER "" "" "DEPENDS;LIBRARIES" ${ARGN})
  set(source_folder ${PROJECT_SOURCE_DIR}/src/${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${source_folder}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${source_folder}/*.h)

  set(stage ${KESTAN_LAYER_ROOT}/${name})
  file(REMOVE_RECURSE ${stage})
  file(MAKE_DIRECTORY ${stage}/${folder})
  foreach(header ${headers})
    get_filename_component(header_name ${header} NAME)
    file(CREATE_LINK ${header} ${stage}/${folder}/${header_name} SYMBOLIC)
  endforeach()

  foreach(file ${sources} ${headers})
    file(STRINGS ${file} relative_includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*\\.\\./")
    if(relative_includes)
      message(FATAL_ERROR "${file}: an include may not climb out of its folder: ${relative_includes}")
    endif()
  endforeach()

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${stage})
    target_link_libraries(${name} PUBLIC ${LAYER_DEPENDS} ${LAYER_LIBRARIES})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${stage})
    target_link_libraries(${name} INTERFACE ${LAYER_DEPENDS} ${LAYER_LIBRARIES})
  endif()
endfunction()

# The file systems that disk images are read with.
#
#   kestan_file_system(NAME [DEPENDS layer...])
#
# declares the layer kestan_platform_NAME of src/platform/NAME over the image layer (and the
# layers named), and registers it: its folder defines kestan::NAME::fileSystem() (see
# platform/image/file_system.h), and the volume search asks the file systems in the order of
# these lines. kestan_volumes_layer(), after the last of them, declares the layer that opens
# images over all of them.
set_property(GLOBAL PROPERTY KESTAN_FILE_SYSTEMS "")

function(kestan_file_system name)
  cmake_parse_arguments(FS "" "" "DEPENDS" ${ARGN})
  kestan_layer(kestan_platform_${name} platform/${name} DEPENDS kestan_platform_image
               kestan_platform ${FS_DEPENDS})
  set_property(GLOBAL APPEND PROPERTY KESTAN_FILE_SYSTEMS ${name})
endfunction()

function(kestan_volumes_layer)
  get_property(names GLOBAL PROPERTY KESTAN_FILE_SYSTEMS)
  set(lines "// Written by the build from the kestan_file_system lines of CMakeLists.txt.\n")
  set(layers "")
  foreach(name ${names})
    string(APPEND lines "KESTAN_FILE_SYSTEM(${name})\n")
    list(APPEND layers kestan_platform_${name})
  endforeach()
  set(generated ${CMAKE_BINARY_DIR}/generated/kestan_platform_volumes)
  file(CONFIGURE OUTPUT ${generated}/platform/volumes/file_system_list.h CONTENT "${lines}")
  kestan_layer(kestan_platform_volumes platform/volumes DEPENDS kestan_platform_image ${layers})
  target_include_directories(kestan_platform_volumes PRIVATE ${generated})
endfunction()
