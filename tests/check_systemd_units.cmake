# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# Configures SOURCE_DIR with its prefix in WORK_DIR, installs the fleet
# component there, and runs systemd-analyze verify on the collector's
# service, timer and path unit: they must load, name an ExecStart that is
# installed and executable, and draw no complaint; the one path the service may write
# beside its own /tmp must be node_exporter's directory; the collector's 1
# is a success; systemd-analyze security rates the service 0.7 or better;
# the timer must fire at boot and every 15 minutes, and the path unit when
# the configured data file changes. The prefix is a scratch one, so that the
# paths the units name exist on this machine, and the data file is in a
# place of the test's own.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DSYSTEMD_ANALYZE=...
#         -P check_systemd_units.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build
          -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=${prefix}
          -DKELVARON_DEFAULT_FILE=${WORK_DIR}/factory/Kelvaron.txt
  RESULT_VARIABLE status OUTPUT_QUIET)
if(status EQUAL 0)
  execute_process(
    COMMAND ${CMAKE_COMMAND} --install ${WORK_DIR}/build --component fleet
    RESULT_VARIABLE status OUTPUT_QUIET)
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring and installing into ${prefix} failed")
endif()

set(unit_dir ${prefix}/lib/systemd/system)
set(units ${unit_dir}/kelvaron-info-collector.service
          ${unit_dir}/kelvaron-info-collector.timer
          ${unit_dir}/kelvaron-info-collector.path)
execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no ${units}
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify exited ${status}:\n${output}")
endif()

# The service runs the installed collector into node_exporter's directory.
file(STRINGS ${prefix}/lib/systemd/system/kelvaron-info-collector.service
     exec REGEX "^ExecStart=")
set(collector ${prefix}/share/kelvaron_info/contrib/prometheus/kelvaron_info_collector)
if(NOT exec STREQUAL "ExecStart=${collector} /var/lib/prometheus/node-exporter")
  message(FATAL_ERROR "the service runs: ${exec}")
endif()
# The collector's 1, a file written that says the data is unreadable, is
# a success, so that a unit without the data file is not degraded; its 3,
# no file written, is not.
file(STRINGS ${prefix}/lib/systemd/system/kelvaron-info-collector.service
     success REGEX "^SuccessExitStatus=")
if(NOT success STREQUAL "SuccessExitStatus=1")
  message(FATAL_ERROR "the service counts as a success: ${success}")
endif()
# Under ProtectSystem=strict all is read-only but what ReadWritePaths
# names, which must be the directory the collector writes: verify takes
# ReadOnlyPaths there too, and the metrics would never be written.
file(STRINGS ${prefix}/lib/systemd/system/kelvaron-info-collector.service
     paths REGEX "^(ProtectSystem|ReadWritePaths|ReadOnlyPaths)=")
if(NOT paths STREQUAL
   "ProtectSystem=strict;ReadWritePaths=/var/lib/prometheus/node-exporter")
  message(FATAL_ERROR "the service may write: ${paths}")
endif()
# Confined as far as the collector's job allows: the rating (0 to 10, shown
# with one decimal) at most 0.7, --threshold's 7. The comment in the unit
# says what the rest is.
execute_process(
  COMMAND ${SYSTEMD_ANALYZE} security --offline=yes --threshold=7 --no-pager
          ${prefix}/lib/systemd/system/kelvaron-info-collector.service
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the service is exposed past 0.7:\n${output}")
endif()
# The timer starts it at boot and every 15 minutes after, and nothing else.
file(STRINGS ${prefix}/lib/systemd/system/kelvaron-info-collector.timer
     schedule REGEX "^On")
if(NOT schedule STREQUAL "OnBootSec=0;OnUnitActiveSec=15min")
  message(FATAL_ERROR "the timer runs the service on: ${schedule}")
endif()
# The path unit watches the data file the tool was built to read, by
# PathChanged= alone (see the unit for why), and starts the service.
file(STRINGS ${unit_dir}/kelvaron-info-collector.path
     watch REGEX "^(Path[A-Za-z]*|DirectoryNotEmpty|Unit)=")
if(NOT watch STREQUAL "PathChanged=${WORK_DIR}/factory/Kelvaron.txt;Unit=kelvaron-info-collector.service")
  message(FATAL_ERROR "the path unit watches: ${watch}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
