#pragma once

namespace support {

/// Forgets the skip lines said so far (`report_skipped` and `report_once`
/// say each once per process), so that the next read says them again: for a process that
/// runs several starts in turn, such as a test of each start's lines.
void forget_said_skips();

}  // namespace support
