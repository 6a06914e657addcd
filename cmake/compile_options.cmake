# The compiler settings the native and the web builds share.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()
# -O2 everywhere, and no contraction of a * b + c into one rounding: every fused
# multiply-add the scenes rely on is written out as fmaf, everything else rounds twice.
set(CMAKE_CXX_FLAGS_RELEASE "-O2")
add_compile_options(-Wall -Wextra -ffp-contract=off)
# The tree builds without warnings; the CI build keeps it so.
option(RUCE_WERROR "Treat compiler warnings as errors" OFF)
if(RUCE_WERROR)
  add_compile_options(-Werror)
endif()
