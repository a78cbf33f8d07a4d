// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// Bytes from a file or a command line shown in a message, so that no byte
// of theirs can break or forge the line they are shown in.
#pragma once

#include <glib.h>

#include <string_view>

// Appends `bytes` with each byte that is not printable ASCII escaped as C
// writes it (\t, \xff), and backslashes and single quotes escaped.
void append_escaped(GString *out, std::string_view bytes);

// Appends `bytes` between single quotes, escaped, cut after 40 bytes.
void append_quoted(GString *out, std::string_view bytes);

// The same, as a string owned by the caller.
char *quote_bytes(std::string_view bytes);
