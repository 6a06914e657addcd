# Which folder may include which, checked over every #include of every C and C++ file
# in every folder under src/, bench/ and tools/:
#
#   cmake -DSOURCE=DIR -P include_floors.cmake    status 0, or a line per include or
#                                                 folder out of place
#
# From the floor up: src/host's leaf headers (timeline.h, picture.h, timeline_spans.h)
# include nothing of ours; src/audio includes only its own headers and the generated
# module bytes; the scenes include their own headers, the leaf headers timeline.h and
# picture.h, and audio.h (for audio_level); the rest of src/host includes its own
# headers, the scenes' scenes.h and src/audio; src/capture and src/web include their
# own, src/host's and src/audio's headers, never the scenes; bench/ and tools/ include
# any of ours.
#
# Our headers are included in quotes: one of them in angle brackets is out of place
# too, and is judged by its floor as well. A folder the table does not list fails, and
# its files are judged by the nearest folder above it that the table lists.
cmake_minimum_required(VERSION 3.25)

# The table: each folder, and what its files may include besides its own headers:
# whole folders (every header in them), single headers, or ANY header of ours.
set(FOLDERS src/audio src/scenes src/host src/capture src/web bench tools tools/music)
set(MAY_src/audio module_data.h)
set(MAY_src/scenes timeline.h picture.h audio.h)
set(MAY_src/host scenes.h src/audio)
set(MAY_src/capture src/host src/audio)
# The web edition's entry, sound and GL layer stand on the host and the audio, as the
# capture does; its GL headers (web/gl) are the system's for the scenes.
set(MAY_src/web src/host src/audio)
set(MAY_bench ANY)
set(MAY_tools ANY)
# The music's generator, in Python: nothing here to include.
set(MAY_tools/music "")
# Headers of src/host that include nothing of ours.
set(LEAF_HEADERS src/host/timeline.h src/host/picture.h src/host/timeline_spans.h)
# Made by the build from the module (cmake/), included by the player and the benchmarks.
set(GENERATED_HEADERS module_data.h)

set(SOURCE_GLOBS *.h *.hpp *.c *.cc *.cpp)

# The header names of one folder (not of its subfolders).
function(headers_in folder out)
  file(GLOB paths ${SOURCE}/${folder}/*.h ${SOURCE}/${folder}/*.hpp)
  set(names "")
  foreach(p IN LISTS paths)
    get_filename_component(n ${p} NAME)
    list(APPEND names ${n})
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Every folder under src/, bench/ and tools/, those themselves included, relative to
# SOURCE; Python's byte-code caches left by running the tools are not ours.
set(all_folders src bench tools)
foreach(top src bench tools)
  file(GLOB_RECURSE below LIST_DIRECTORIES true RELATIVE ${SOURCE} ${SOURCE}/${top}/*)
  foreach(p IN LISTS below)
    if(IS_DIRECTORY ${SOURCE}/${p} AND NOT p MATCHES "(^|/)__pycache__(/|$)")
      list(APPEND all_folders ${p})
    endif()
  endforeach()
endforeach()

# Every header name of ours, wherever it lies.
set(OURS ${GENERATED_HEADERS})
foreach(f IN LISTS all_folders)
  headers_in(${f} names)
  list(APPEND OURS ${names})
endforeach()

# The folder whose row judges the files of f: f itself, else the nearest listed folder
# above it; "" for src/ itself, which the table does not list.
function(row_for f out)
  set(row ${f})
  while(NOT row IN_LIST FOLDERS AND row MATCHES "/")
    get_filename_component(row ${row} DIRECTORY)
  endwhile()
  if(NOT row IN_LIST FOLDERS)
    set(row "")
  endif()
  set(${out} "${row}" PARENT_SCOPE)
endfunction()

# What the files of a row's folder may include: its own headers and its table entry.
function(allowed_for row out)
  headers_in(${row} names)
  foreach(entry IN LISTS MAY_${row})
    if("${entry}" STREQUAL "ANY")
      list(APPEND names ${OURS})
    elseif(entry MATCHES "\\.h$")
      list(APPEND names ${entry})
    else()
      headers_in(${entry} more)
      list(APPEND names ${more})
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Every include of ours in the file (path relative to SOURCE) that allowed does not
# list, and every one of ours in angle brackets.
function(check path allowed)
  file(STRINGS ${SOURCE}/${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[^<\"]*[<\"]([^>\"]+)[>\"].*$" "\\1" included "${line}")
    get_filename_component(name "${included}" NAME)
    set(shown "\"${included}\"")
    if(line MATCHES "include[ \t]*<")
      if(NOT name IN_LIST OURS)
        continue()
      endif()
      set(shown "<${included}>")
      message(SEND_ERROR "${path} includes ${shown}, one of ours: in quotes")
    endif()
    if(NOT included IN_LIST allowed)
      message(SEND_ERROR "${path} includes ${shown}, which its floor may not")
    endif()
  endforeach()
endfunction()

foreach(f IN LISTS all_folders)
  if(NOT f IN_LIST FOLDERS AND NOT "${f}" STREQUAL "src")
    message(SEND_ERROR "${f}/ is not in the floors' table (tests/tools/include_floors.cmake)")
  endif()
  row_for(${f} row)
  set(globs "")
  foreach(g IN LISTS SOURCE_GLOBS)
    list(APPEND globs ${SOURCE}/${f}/${g})
  endforeach()
  file(GLOB paths RELATIVE ${SOURCE} ${globs})
  if("${row}" STREQUAL "")
    if(paths AND "${f}" STREQUAL "src")
      message(SEND_ERROR "src/ holds C or C++ files: they belong in its folders")
    endif()
    continue()
  endif()
  allowed_for(${row} allowed)
  foreach(p IN LISTS paths)
    if(p IN_LIST LEAF_HEADERS)
      check(${p} "")
    else()
      check(${p} "${allowed}")
    endif()
  endforeach()
endforeach()
