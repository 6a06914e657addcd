# The Python the tests run with: several of them (the music's figures, the sound and
# colour checks) import numpy, which a python3 of the user's own (a pyenv or venv one,
# first on the PATH) often lacks while Debian's /usr/bin/python3 has python3-numpy.
#
# ruce_test_python(problem_var): keeps -DPython3_EXECUTABLE when given; otherwise takes
# the PATH's first python3 when it imports numpy, else /usr/bin/python3 when that does,
# and says so. The choice is cached in Python3_EXECUTABLE, which find_package(Python3)
# then takes. problem_var is left empty, or set to one line saying which Python lacks
# numpy (or that there is none) and how to fix it.
set(RUCE_DEBIAN_PYTHON /usr/bin/python3)

function(ruce_python_has_numpy python result_var)
  execute_process(COMMAND ${python} -c "import numpy" RESULT_VARIABLE status
                  OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    set(${result_var} TRUE PARENT_SCOPE)
  else()
    set(${result_var} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(ruce_test_python problem_var)
  set(${problem_var} "" PARENT_SCOPE)
  set(fix "install python3-numpy for it, or give -DPython3_EXECUTABLE=PATH of a python3 that has numpy")
  if(DEFINED CACHE{Python3_EXECUTABLE})
    ruce_python_has_numpy("${Python3_EXECUTABLE}" ok)
    if(NOT ok)
      set(${problem_var} "${Python3_EXECUTABLE} (-DPython3_EXECUTABLE) cannot import numpy: ${fix}"
          PARENT_SCOPE)
    endif()
    return()
  endif()
  find_program(first_python python3 NO_CACHE)
  set(chosen "")
  if(first_python)
    ruce_python_has_numpy("${first_python}" ok)
    if(ok)
      set(chosen "${first_python}")
    endif()
  endif()
  if(NOT chosen AND EXISTS ${RUCE_DEBIAN_PYTHON})
    ruce_python_has_numpy(${RUCE_DEBIAN_PYTHON} ok)
    if(ok)
      set(chosen ${RUCE_DEBIAN_PYTHON})
      message(STATUS "The tests run with ${RUCE_DEBIAN_PYTHON}: ${first_python}, first on the PATH, has no numpy")
    endif()
  endif()
  if(chosen)
    set(Python3_EXECUTABLE "${chosen}" CACHE FILEPATH "The python3 the tests run with (it needs numpy)")
  elseif(first_python)
    set(${problem_var} "${first_python}, first on the PATH, cannot import numpy: ${fix}" PARENT_SCOPE)
  else()
    set(${problem_var} "no python3 found: install python3 and python3-numpy" PARENT_SCOPE)
  endif()
endfunction()
