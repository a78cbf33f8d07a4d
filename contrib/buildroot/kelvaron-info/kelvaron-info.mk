################################################################################
#
# kelvaron-info
#
################################################################################
# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT

KELVARON_INFO_VERSION = 0.1
# The external tree names its copy of this tree, or local.mk builds a
# checkout with KELVARON_INFO_OVERRIDE_SRCDIR.
KELVARON_INFO_SITE ?= https://git.example.org/kelvaron_info.git
KELVARON_INFO_SITE_METHOD ?= git
KELVARON_INFO_LICENSE = MIT
KELVARON_INFO_LICENSE_FILES = LICENSE
KELVARON_INFO_DEPENDENCIES = host-pkgconf libglib2
KELVARON_INFO_CONF_OPTS = \
	-DKELVARON_DEFAULT_FILE=$(call qstrip,$(BR2_PACKAGE_KELVARON_INFO_DEFAULT_FILE)) \
	-DKELVARON_COMPLETIONS_DIR=share/bash-completion/completions \
	-DKELVARON_SYSTEMD_UNIT_DIR=lib/systemd/system

# The CMake install components the options choose; the reader always.
KELVARON_INFO_COMPONENTS = reader
ifeq ($(BR2_PACKAGE_KELVARON_INFO_CHECK),y)
KELVARON_INFO_COMPONENTS += checker
endif
ifeq ($(BR2_PACKAGE_KELVARON_INFO_SET),y)
KELVARON_INFO_COMPONENTS += writer
endif
ifeq ($(BR2_PACKAGE_KELVARON_INFO_FLEET),y)
KELVARON_INFO_COMPONENTS += fleet
endif
ifeq ($(BR2_PACKAGE_KELVARON_INFO_PTEST),y)
KELVARON_INFO_COMPONENTS += ptest
KELVARON_INFO_DEPENDENCIES += gtest
KELVARON_INFO_CONF_OPTS += -DBUILD_TESTING=ON
else
KELVARON_INFO_CONF_OPTS += -DBUILD_TESTING=OFF
endif

# Each chosen component alone, so that the target holds no other's files;
# tests/check_integrator_kit.cmake runs this against the build's manifest.
define KELVARON_INFO_INSTALL_TARGET_CMDS
	$(foreach component,$(KELVARON_INFO_COMPONENTS),\
		DESTDIR=$(TARGET_DIR) $(BR2_CMAKE) --install $(KELVARON_INFO_BUILDDIR) \
			--component $(component)$(sep))
endef

$(eval $(cmake-package))
