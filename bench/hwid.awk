# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# What kelvaron_info -o raw hwid prints, in awk.
BEGIN { RS = "\r\n"; FS = "\t:" }
NF == 2 { k = $1 + 0; if (k >= 0 && k <= 256) v[k] = $2 }
END { printf "%s", v[0] }
