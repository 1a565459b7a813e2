# The Debian packages of the shared libraries a program links (its NEEDED entries), named
# by this machine's package database. A cross build's arm64 program links the same
# libraries, from packages of the same names, as a native build does; so its package
# depends on what the program really links, as dpkg-shlibdeps finds for a native one.
#
# As a script, one package a line:  cmake -DPROGRAM=<file> -P cmake/library_depends.cmake
function(zivarar_library_packages program out_var)
  execute_process(COMMAND readelf -d "${program}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf -d ${program} failed")
  endif()
  execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
                  OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX MATCHALL "Shared library: \\[[^]\n]+\\]" needed "${dynamic}")
  set(packages "")
  foreach(entry IN LISTS needed)
    string(REGEX REPLACE "Shared library: \\[(.*)\\]" "\\1" soname "${entry}")
    set(owner "")
    foreach(dir /lib/${multiarch} /usr/lib/${multiarch})
      execute_process(COMMAND dpkg-query -S "${dir}/${soname}" OUTPUT_VARIABLE found RESULT_VARIABLE qrc ERROR_QUIET)
      if(qrc EQUAL 0)
        string(REGEX REPLACE "^([^:,]+).*" "\\1" owner "${found}")
        break()
      endif()
    endforeach()
    if(owner STREQUAL "")
      message(FATAL_ERROR "no installed package holds ${soname}, which ${program} links")
    endif()
    list(APPEND packages "${owner}")
  endforeach()
  list(REMOVE_DUPLICATES packages)
  list(SORT packages)
  set(${out_var} "${packages}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED PROGRAM)
  zivarar_library_packages("${PROGRAM}" packages)
  foreach(p IN LISTS packages)
    message("${p}")
  endforeach()
endif()
