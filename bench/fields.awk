# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# What kelvaron_info -o full hwid boardid mac productiondate prints, in awk.
BEGIN { RS = "\r\n"; FS = "\t:" }
NF == 2 { k = $1 + 0; if (k >= 0 && k <= 256) v[k] = $2 }
END {
  y = v[7] + 0; mo = v[8] + 0; d = v[9] + 0; h = v[10] + 0; mi = v[11] + 0
  date = "<INVALID>"
  if ((7 in v) && (8 in v) && (9 in v) && (10 in v) && (11 in v) &&
      y >= 2016 && y <= 2038 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 &&
      h >= 0 && h <= 23 && mi >= 0 && mi <= 59)
    date = sprintf("%04d-%02d-%02d %02d:%02d:00", y, mo, d, h, mi)
  printf "%15s: %-20s (%s)\n", "HWID", v[0], "Ulvo Hardware ID (HWID)"
  printf "%15s: %-20s (%s)\n", "BoardID", v[1], "Factory serial number"
  printf "%15s: %-20s (%s)\n", "MAC", v[2], "Ulvo MAC / SERNO"
  printf "%15s: %-20s (%s)\n", "ProductionDate", date, "Date unit was produced"
}
