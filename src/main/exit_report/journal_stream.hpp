// Whether standard output or standard error is a stream into the journal. The service manager
// then sets JOURNAL_STREAM to "{device}:{inode}" of that stream, and a line written there may
// start with its syslog priority in angle brackets, which the journal takes off the text.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "main/exit_report/process_output.hpp"

namespace quillpost {

// Whether `journal_stream` (JOURNAL_STREAM's value, nullopt when unset) names the file that
// `status` describes: two decimal numbers, its device and its inode, joined by ':'.
bool names_journal_stream(std::optional<std::string_view> journal_stream,
                          const struct stat& status);

// Whether the stream goes to the journal, decided at the first call from JOURNAL_STREAM and
// the descriptor as it is then, and kept.
bool goes_to_journal(OutputStream stream);

}  // namespace quillpost
