# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# A recipe for this tree: one package for each CMake install component,
# named as the Debian packages are, so that an image takes only what it
# needs (a production image leaves kelvaron-set out):
#   kelvaron-info        reader   kelvaron_info, kelvaron_file(5), the sample
#   kelvaron-check       checker  kelvaron_check
#   kelvaron-set         writer   kelvaron_set
#   kelvaron-info-fleet  fleet    the fleet scripts, the alerting rules, the
#                                 example playbook, the collector's units
#   kelvaron-info-ptest  ptest    the end-to-end tests, for ptest-runner
# Each package's FILES lists its component's files one by one: a file the
# build installs and no package lists fails the build (installed-vs-shipped),
# and tests/check_integrator_kit.cmake holds the lists to the build's install
# manifest.
SUMMARY = "Factory identity of an embedded unit: read, check and write it"
DESCRIPTION = "kelvaron_info prints a unit's factory information (hardware \
ID, board ID, MAC, production date) from its factory data file; \
kelvaron_check explains the file and kelvaron_set writes it."
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=216f4a894e6aaeb4da90bc300c166f9b"

PV = "0.1"
# The layer names its copy of this tree (a git mirror and a SRCREV, in a
# .bbappend), or builds a checkout with externalsrc's EXTERNALSRC.
KELVARON_INFO_GIT_URI ??= "git://git.example.org/kelvaron_info.git;protocol=https;branch=main"
SRC_URI = "${KELVARON_INFO_GIT_URI}"
SRCREV ??= "${AUTOREV}"
S = "${WORKDIR}/git"

DEPENDS = "glib-2.0"
DEPENDS += "${@bb.utils.contains('PTEST_ENABLED', '1', 'googletest', '', d)}"

inherit cmake pkgconfig ptest systemd

# The data file every program reads without -H, and the path unit watches.
# Where the fleet scripts are to read another at run time, KELVARON_FILE in
# a drop-in for the service, and the path unit's own drop-in (see the
# README's fleet section), name it instead.
KELVARON_DEFAULT_FILE ??= "/lib/persistent/var/lib/factory/Kelvaron.txt"
EXTRA_OECMAKE = " \
    -DKELVARON_DEFAULT_FILE=${KELVARON_DEFAULT_FILE} \
    -DKELVARON_COMPLETIONS_DIR=share/bash-completion/completions \
    -DKELVARON_SYSTEMD_UNIT_DIR=${systemd_system_unitdir} \
    -DBUILD_TESTING=${@bb.utils.contains('PTEST_ENABLED', '1', 'ON', 'OFF', d)} \
"

# The default install leaves the ptest component out.
do_install_ptest() {
    DESTDIR=${D} cmake --install ${B} --component ptest
}
PTEST_PATH = "${libdir}/kelvaron_info/ptest"

PACKAGES =+ "kelvaron-check kelvaron-set kelvaron-info-fleet"
# The man pages and the sample go with their programs, as in the Debian
# packages, not to ${PN}-doc, which comes before ${PN} in PACKAGES.
FILES:${PN}-doc:remove = "${mandir} ${docdir}"

FILES:${PN} = " \
    ${bindir}/kelvaron_info \
    ${mandir}/man1/kelvaron_info.1 \
    ${datadir}/bash-completion/completions/kelvaron_info \
    ${mandir}/man5/kelvaron_file.5 \
    ${docdir}/kelvaron_info/examples/Kelvaron.txt \
"
FILES:kelvaron-check = " \
    ${bindir}/kelvaron_check \
    ${mandir}/man1/kelvaron_check.1 \
    ${datadir}/bash-completion/completions/kelvaron_check \
"
FILES:kelvaron-set = " \
    ${bindir}/kelvaron_set \
    ${mandir}/man1/kelvaron_set.1 \
    ${datadir}/bash-completion/completions/kelvaron_set \
"
FILES:kelvaron-info-fleet = " \
    ${datadir}/kelvaron_info/contrib/prometheus/kelvaron_info_collector \
    ${datadir}/kelvaron_info/contrib/prometheus/kelvaron_info.rules.yml \
    ${datadir}/kelvaron_info/contrib/ansible/kelvaron_info.fact \
    ${datadir}/kelvaron_info/contrib/ansible/kelvaron_info.yml \
    ${systemd_system_unitdir}/kelvaron-info-collector.service \
    ${systemd_system_unitdir}/kelvaron-info-collector.path \
    ${systemd_system_unitdir}/kelvaron-info-collector.timer \
"
FILES:${PN}-ptest = " \
    ${PTEST_PATH}/kelvaron_info_test \
    ${PTEST_PATH}/kelvaron_check_test \
    ${PTEST_PATH}/kelvaron_set_test \
    ${PTEST_PATH}/run-ptest \
    ${PTEST_PATH}/examples/Kelvaron.txt \
"

# The fleet scripts read the data file through kelvaron_check --list, with
# a POSIX sh and awk; the ptest suite runs all three programs.
RDEPENDS:kelvaron-info-fleet = "kelvaron-check ${VIRTUAL-RUNTIME_base-utils}"
RDEPENDS:${PN}-ptest += "kelvaron-check kelvaron-set ${VIRTUAL-RUNTIME_base-utils}"

# Enabled as the Debian package enables them: the timer and the path unit,
# which start the service; never the service itself.
SYSTEMD_PACKAGES = "kelvaron-info-fleet"
SYSTEMD_SERVICE:kelvaron-info-fleet = "kelvaron-info-collector.timer kelvaron-info-collector.path"
