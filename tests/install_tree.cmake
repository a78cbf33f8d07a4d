# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# install_tree(BUILD_DIR DESTDIR): installs the programs and the ptest
# component of BUILD_DIR into DESTDIR, with prefix /usr, or fails.
function(install_tree build_dir destdir)
  foreach(component "" ptest)
    set(component_args "")
    if(component)
      set(component_args --component ${component})
    endif()
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${destdir}
              ${CMAKE_COMMAND} --install ${build_dir} --prefix /usr
              ${component_args}
      RESULT_VARIABLE status OUTPUT_QUIET)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "install ${component_args} into ${destdir} failed")
    endif()
  endforeach()
endfunction()
