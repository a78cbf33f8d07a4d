// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// What a killed run left beside the target, under temporaries' names, told
// apart by the record of the last write (written_record.h). Three of them
// can be whole: a new version never put in place, the older previous
// version set aside, and the file a write replaced. The last, or the
// previous version set aside by a write that never went in, becomes the
// previous version again; the rest go.
#pragma once

#include "replace/source_file.h"
#include "replace/target.h"

// Sorts what killed runs left beside the target, `source` as read. Needs
// the lock, which shows that no run is writing any of it.
void sweep_stale_files(int directory, const update_target &target,
                       const source_file &source);
