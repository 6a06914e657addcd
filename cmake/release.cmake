# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DVERSION=... -DSHOT_TIME=... -P release.cmake
# Gathers the demo, its shaders, a README and a screenshot made by ruce-capture into
# ruce-VERSION/ and packs it as ruce-VERSION.tar.gz in the build directory.
set(NAME ruce-${VERSION})
set(STAGE ${BUILD_DIR}/release/${NAME})
file(REMOVE_RECURSE ${BUILD_DIR}/release)
file(MAKE_DIRECTORY ${STAGE})

file(COPY ${BUILD_DIR}/ruce ${BUILD_DIR}/fullscreen.vert ${BUILD_DIR}/scanlines.frag
     DESTINATION ${STAGE})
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

execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar czf ${BUILD_DIR}/${NAME}.tar.gz ${NAME}
  WORKING_DIRECTORY ${BUILD_DIR}/release
  RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "could not pack ${NAME}.tar.gz")
endif()
message(STATUS "Release archive: ${BUILD_DIR}/${NAME}.tar.gz")
