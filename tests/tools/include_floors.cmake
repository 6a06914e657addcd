# Which folder of src/ may include which, checked over every quoted #include:
#
#   cmake -DSOURCE=DIR -P include_floors.cmake    status 0, or a line per include out of place
#
# From the floor up: src/host's leaf headers (timeline.h, picture.h, timeline_windows.h)
# include nothing of ours; src/audio includes only its own headers and the generated
# module bytes; the scenes include their own headers, the leaf headers timeline.h and
# picture.h, and audio.h (for audio_level); the rest of src/host includes its own
# headers, the scenes' scenes.h and src/audio; src/capture includes its own, src/host's
# and src/audio's headers, never the scenes.
cmake_minimum_required(VERSION 3.25)
set(LEAF_HEADERS timeline.h picture.h timeline_windows.h)

function(names_in folder out)
  file(GLOB paths ${SOURCE}/src/${folder}/*.h ${SOURCE}/src/${folder}/*.cpp)
  set(names "")
  foreach(p IN LISTS paths)
    get_filename_component(n ${p} NAME)
    list(APPEND names ${n})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Every quoted include of the files (names in src/folder) that allowed does not list.
function(check folder files allowed)
  foreach(n IN LISTS files)
    file(STRINGS ${SOURCE}/src/${folder}/${n} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
      if(NOT included IN_LIST allowed)
        message(SEND_ERROR "src/${folder}/${n} includes \"${included}\", which its floor may not")
      endif()
    endforeach()
  endforeach()
endfunction()

names_in(audio audio_files)
names_in(scenes scene_files)
names_in(host host_files)
names_in(capture capture_files)
set(host_upper ${host_files})
list(REMOVE_ITEM host_upper ${LEAF_HEADERS})

check(host "${LEAF_HEADERS}" "")
check(audio "${audio_files}" "${audio_files};module_data.h")
check(scenes "${scene_files}" "${scene_files};timeline.h;picture.h;audio.h")
check(host "${host_upper}" "${host_files};scenes.h;${audio_files}")
check(capture "${capture_files}" "${capture_files};${host_files};${audio_files}")
