// SPDX-License-Identifier: Apache-2.0
// What the commands do before anything else opens a descriptor.
#pragma once

namespace kiv::programs {

// Gives each closed standard descriptor /dev/null, so that no socket, pipe or file opened later
// takes its number and receives what is meant for standard output or error. Standard output is
// opened read-only: what is written there fails with EBADF and is reported, where a writable
// /dev/null would drop it behind a successful status. Standard error takes what it is given.
// Returns false, with errno set, when /dev/null cannot take a number.
bool OccupyClosedStandardDescriptors();

}  // namespace kiv::programs
