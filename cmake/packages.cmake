# Checks for what the build takes from the system. A missing package stops the
# configuration with a message that names the Debian package and how to install it,
# instead of CMake's generic "package not found":
#
#   norvik_require_package(fmt DEBIAN libfmt-dev)
#   norvik_require_package(dnnl DEBIAN libdnnl-dev TARGET DNNL::dnnl)
#   norvik_require_package(pybind11 PIP "pybind11>=2.10,<3" VERSION 2.10 CONFIG)
#   norvik_require_program(flatc DEBIAN flatbuffers-compiler)       # sets NORVIK_FLATC
#   norvik_require_header(stb/stb_image.h DEBIAN libstb-dev)        # sets NORVIK_STB_IMAGE_H_DIR
#
# Every Debian package named here belongs in scripts/deps too, which installs them.

# Stops the configuration: `what` is missing; DEBIAN or PIP says where it comes from.
function(norvik_missing what)
  cmake_parse_arguments(M "" "DEBIAN;PIP" "" ${ARGN})
  if(M_DEBIAN)
    set(_how "install the Debian package ${M_DEBIAN}:\n    sudo apt-get install ${M_DEBIAN}")
  else()
    set(_how "install the Python package:\n    python3 -m pip install '${M_PIP}'")
  endif()
  message(FATAL_ERROR "norvik needs ${what}, which was not found. To build, ${_how}\n"
                      "or run scripts/deps, which installs every package the build needs.")
endfunction()

# find_package(<name> ...) that stops with the install hint when the package (or the
# imported TARGET it must define) is absent. A macro, so that the variables the package
# sets stay visible to the caller.
macro(norvik_require_package _name)
  cmake_parse_arguments(_NRP "CONFIG" "DEBIAN;PIP;VERSION;TARGET" "COMPONENTS" ${ARGN})
  set(_nrp_args)
  if(_NRP_VERSION)
    list(APPEND _nrp_args ${_NRP_VERSION})
  endif()
  if(_NRP_CONFIG)
    list(APPEND _nrp_args CONFIG)
  endif()
  if(_NRP_COMPONENTS)
    list(APPEND _nrp_args COMPONENTS ${_NRP_COMPONENTS})
  endif()
  find_package(${_name} ${_nrp_args} QUIET)
  if(NOT ${_name}_FOUND OR (_NRP_TARGET AND NOT TARGET ${_NRP_TARGET}))
    if(_NRP_DEBIAN)
      norvik_missing("the package ${_name}" DEBIAN ${_NRP_DEBIAN})
    else()
      norvik_missing("the package ${_name}" PIP ${_NRP_PIP})
    endif()
  endif()
endmacro()

# A program on the PATH; its full path lands in NORVIK_<NAME> (upper case, - and . as _).
function(norvik_require_program program)
  cmake_parse_arguments(P "" "DEBIAN" "" ${ARGN})
  string(TOUPPER "NORVIK_${program}" _var)
  string(REGEX REPLACE "[^A-Z0-9_]" "_" _var "${_var}")
  find_program(${_var} ${program})
  if(NOT ${_var})
    norvik_missing("the program ${program}" DEBIAN ${P_DEBIAN})
  endif()
endfunction()

# A header of a header-only library; the directory to add to the include path lands in
# NORVIK_<HEADER>_DIR (upper case, / - and . as _).
function(norvik_require_header header)
  cmake_parse_arguments(P "" "DEBIAN" "" ${ARGN})
  get_filename_component(_base "${header}" NAME)
  string(TOUPPER "NORVIK_${_base}_DIR" _var)
  string(REGEX REPLACE "[^A-Z0-9_]" "_" _var "${_var}")
  find_path(${_var} ${header})
  if(NOT ${_var})
    norvik_missing("the header ${header}" DEBIAN ${P_DEBIAN})
  endif()
endfunction()
