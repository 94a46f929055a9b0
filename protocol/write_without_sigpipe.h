// Writing to a descriptor whose reader may have gone, for output the program can lose and
// still carry on: the status lines. Callable from any thread; calls wait for each other.
// Not for stdout: there a vanished reader is meant to end the program by SIGPIPE.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "protocol/write_all.h"

// As writeAll(fd, data, bytes, &::write), except that a reader that has gone costs only the
// EPIPE in the outcome: the SIGPIPE the kernel raises for this write neither ends the
// process nor stays pending. The caller's signal mask is as it was on return, and a SIGPIPE
// that was already pending (one the host sent while it keeps SIGPIPE blocked) stays pending.
WriteOutcome writeAllWithoutSigpipe(int fd, const void* data, std::size_t bytes);
// The same for bytes that come in several pieces, written in order and stopping at the first
// error, with no other call's bytes between them; `bytesAccepted` counts across the pieces.
// A line is written this way when there is no room to put it together first.
WriteOutcome writeAllWithoutSigpipe(int fd, std::span<const std::string_view> pieces);
