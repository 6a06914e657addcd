# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DVERSION=... -DSHOT_TIME=... -DPROGRAM=...
#       -DSTATIC_LIBS=a.a,b.a [-DROOT=DIR] -P release.cmake
# Gathers into ruce-VERSION/ a launcher, the release program (bin/ruce) with the
# libraries a stock desktop may lack (lib/), the shaders, the licence texts of what is
# bundled or linked in (licences/), a README with the requirements read from the
# binaries, and a screenshot made by ruce-capture; packs it as ruce-VERSION.tar.gz in
# the build directory. With ROOT, PROGRAM and STATIC_LIBS are paths inside that Debian
# root, where the program was built, and the bundled libraries and their licences are
# taken from there.
cmake_minimum_required(VERSION 3.25)
# The oldest glibc and libstdc++ the archive promises to run on (Debian 12, Ubuntu
# 22.04): a program or bundled library that asks for newer symbol versions would stop
# at the loader there, so it is not packed.
set(FLOOR_GLIBC 2.34)
set(FLOOR_GLIBCXX 3.4.29)
set(NAME ruce-${VERSION})
set(STAGE ${BUILD_DIR}/release/${NAME})
file(REMOVE_RECURSE ${BUILD_DIR}/release)
file(MAKE_DIRECTORY ${STAGE}/bin ${STAGE}/lib ${STAGE}/licences)
string(REPLACE "," ";" STATIC_LIBS "${STATIC_LIBS}")

# libopenmpt and the libraries it loads that a desktop without a media player need not
# have (a minimal Debian 12 root lacks all of them).
set(BUNDLED libopenmpt.so.0 libmpg123.so.0 libvorbisfile.so.3 libvorbis.so.0 libogg.so.0)
# What the bundled libraries may load from the system: glibc, the C++ runtime (there
# for libopenmpt only; every desktop has it) and zlib.
set(SYSTEM_LIBS linux-vdso.so.1 ld-linux-x86-64.so.2 libc.so.6 libm.so.6 libstdc++.so.6
    libgcc_s.so.1 libz.so.1)
# Every archive bigger than this is a fault of the bundling, not a new need.
math(EXPR MAX_ARCHIVE_BYTES "3 * 1024 * 1024")

file(COPY_FILE ${SOURCE_DIR}/tools/ruce-release-launcher.sh ${STAGE}/ruce)
file(CHMOD ${STAGE}/ruce PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CHROOT "")
if(ROOT)
  find_program(CHROOT_PROGRAM chroot PATHS /usr/sbin /sbin REQUIRED)
  set(CHROOT ${CHROOT_PROGRAM} ${ROOT})
endif()
file(COPY ${ROOT}${PROGRAM} DESTINATION ${STAGE}/bin)
file(COPY ${BUILD_DIR}/fullscreen.vert ${BUILD_DIR}/scanlines.frag DESTINATION ${STAGE})

# Where the loader of the machine (or the ROOT) that built the program finds each
# library of `file`, a path there: soname -> path here. `loader` is ${CHROOT} for a
# file in the ROOT, empty for one here.
function(read_ldd file prefix loader)
  execute_process(COMMAND ${loader} ldd ${file} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ldd ${file} failed")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  set(at "")
  if(loader)
    set(at ${ROOT})
  endif()
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*([^ \t]+) => ([^ \t]+) ")
      list(APPEND names ${CMAKE_MATCH_1})
      set(${prefix}_${CMAKE_MATCH_1} ${at}${CMAKE_MATCH_2} PARENT_SCOPE)
    elseif(line MATCHES "^[ \t]*([^ \t]+) ")
      get_filename_component(n ${CMAKE_MATCH_1} NAME)
      list(APPEND names ${n})
    endif()
  endforeach()
  set(${prefix} ${names} PARENT_SCOPE)
endfunction()

# The Debian package a file (a path here) came from, and its copyright file under
# licences/.
function(copy_licence file what)
  file(REAL_PATH ${file} real)
  string(LENGTH "${ROOT}" root_length)
  string(SUBSTRING ${real} ${root_length} -1 inside)
  execute_process(COMMAND ${CHROOT} dpkg-query -S ${inside} OUTPUT_VARIABLE owner RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT owner MATCHES "^([^:, ]+)")
    message(FATAL_ERROR "no Debian package owns ${real}, so its licence is not known")
  endif()
  set(package ${CMAKE_MATCH_1})
  set(text ${ROOT}/usr/share/doc/${package}/copyright)
  if(NOT EXISTS ${text})
    message(FATAL_ERROR "${text} is missing: the licence of ${what} is not known")
  endif()
  file(READ ${text} body)
  file(WRITE ${STAGE}/licences/${package}.txt "${body}")
  set_property(GLOBAL APPEND PROPERTY RUCE_LICENCE_LINES "  - ${what}: licences/${package}.txt")
endfunction()

read_ldd(${PROGRAM} program "${CHROOT}")
foreach(lib IN LISTS BUNDLED)
  if(NOT program_${lib})
    message(FATAL_ERROR "${lib} is not among the libraries of ${PROGRAM}")
  endif()
  file(REAL_PATH ${program_${lib}} real)
  file(COPY_FILE ${real} ${STAGE}/lib/${lib})
  copy_licence(${real} "${lib} (bundled in lib/)")
endforeach()
foreach(lib IN LISTS STATIC_LIBS)
  get_filename_component(n ${lib} NAME)
  copy_licence(${ROOT}${lib} "${n} (linked into bin/ruce)")
endforeach()
get_property(licence_lines GLOBAL PROPERTY RUCE_LICENCE_LINES)
list(JOIN licence_lines "\n" RUCE_LICENCES)

# A library the bundled ones need that is neither bundled nor on every desktop would
# stop the program at the loader on a machine without it.
read_ldd(${STAGE}/lib/libopenmpt.so.0 openmpt "")
foreach(lib IN LISTS openmpt)
  if(NOT lib IN_LIST BUNDLED AND NOT lib IN_LIST SYSTEM_LIBS)
    message(FATAL_ERROR "libopenmpt.so.0 needs ${lib}, which is neither bundled nor a system library")
  endif()
endforeach()

# The newest symbol versions of glibc and libstdc++ that the program or a bundled
# library asks for: the oldest versions a machine may have. Over the floor, packing
# stops, naming the file that asks.
function(newest_version tag floor out)
  set(newest 0)
  file(GLOB libs ${STAGE}/lib/*)
  foreach(f ${STAGE}/bin/ruce ${libs})
    execute_process(COMMAND objdump -T ${f} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "objdump -T ${f} failed")
    endif()
    string(REGEX MATCHALL "[ (]${tag}_[0-9.]+" found "${table}")
    foreach(v IN LISTS found)
      string(REGEX REPLACE ".*_" "" v "${v}")
      if(v VERSION_GREATER floor)
        get_filename_component(n ${f} NAME)
        message(FATAL_ERROR "${n} needs ${tag}_${v}, newer than the ${tag}_${floor} the archive "
                "promises: build the release on Debian 12 or in its build root (RUCE_RELEASE_ROOT)")
      endif()
      if(v VERSION_GREATER newest)
        set(newest ${v})
      endif()
    endforeach()
  endforeach()
  set(${out} ${newest} PARENT_SCOPE)
endfunction()
newest_version(GLIBC ${FLOOR_GLIBC} RUCE_GLIBC)
newest_version(GLIBCXX ${FLOOR_GLIBCXX} RUCE_GLIBCXX)

set(RUCE_VERSION ${VERSION})
set(RUCE_SCREENSHOT_TIME ${SHOT_TIME})
configure_file(${SOURCE_DIR}/tools/release-README.in ${STAGE}/README @ONLY)

# From the build directory, where the shaders lie, and with no display needed.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY
          ${BUILD_DIR}/ruce-capture --still ${SHOT_TIME} ${STAGE}/screenshot.png
  WORKING_DIRECTORY ${BUILD_DIR}
  OUTPUT_QUIET
  RESULT_VARIABLE shot)
if(NOT shot EQUAL 0)
  message(FATAL_ERROR "ruce-capture could not make the screenshot (status ${shot})")
endif()

set(ARCHIVE ${BUILD_DIR}/${NAME}.tar.gz)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar czf ${ARCHIVE} ${NAME}
  WORKING_DIRECTORY ${BUILD_DIR}/release
  RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "could not pack ${NAME}.tar.gz")
endif()
file(SIZE ${ARCHIVE} size)
if(size GREATER MAX_ARCHIVE_BYTES)
  file(REMOVE ${ARCHIVE})
  message(FATAL_ERROR "${NAME}.tar.gz would be ${size} bytes, over ${MAX_ARCHIVE_BYTES}")
endif()
message(STATUS "Release archive: ${ARCHIVE} (${size} bytes)")
