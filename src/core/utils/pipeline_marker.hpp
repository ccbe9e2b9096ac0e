// The short form "$PL" of a leading "[Pipeline]" tag, and the escape that keeps a user's own "$PL" intact.
//
// The timestamp converter writes the short form only at a marker position: the start of a line, or right
// after an offset prefix "[T+<ms>ms] " that itself starts the line. There "$PL" is followed by a blank, a
// line end or the end of the text. Text that reads the same at such a position but was not written by the
// converter is escaped with one more backslash after "$PL":
//
//   written by the converter        "$PL"            restored as "[Pipeline]"
//   user text "$PL"  + k '\\'        "$PL" + k+1 '\\'  restored as "$PL" + k '\\'
//
// Clean-ups that run after the escape (terminal-escape stripping, carriage-return redraws, tabs made
// blanks, control bytes dropped) can bring a user's "$PL" to a marker position, or make one ("$\x1b[0mPL").
// So the escape also acts at every exposed start of a line (utils/record_tags.hpp), reads "$PL" and the
// backslashes after it with terminal escapes between their bytes dropped, and accepts after them what
// may become a blank or vanish (a tab or other control byte, '[' of a colour code). The added backslash
// always goes right after the 'L'. The mapping stays
// one-to-one, so restoring gives back exactly what was escaped; a bare "$PL" becomes "[Pipeline]" only at
// a marker position. Text elsewhere ("$PLx", "x $PL") is never touched.
//
// Writing side: the compression pipeline escapes the text it reads once, after unwrapping and before the
// lines are read (`escape_pipeline_markers`); the converter escapes the rest that follows an offset prefix
// it writes (`escape_leading_pipeline_marker`). Reading side: `restore_pipeline_markers`.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace ql::core::utils {

inline constexpr std::string_view kPipelineTag = "[Pipeline]";
inline constexpr std::string_view kPipelineMarker = "$PL";

// Whether `text` may hold a short form: a '$' that reads "$PL" once the terminal escapes between its
// bytes are dropped.
bool may_hold_pipeline_marker(std::string_view text);

// When `text` starts with "$PL", a run of backslashes and then a blank, a control byte (line ends
// included), '[' or the end of the text: the number of backslashes. Otherwise nothing.
std::optional<size_t> pipeline_marker_at(std::string_view text);

// Where a marker may stand in the line that starts at `line_start`: the line start itself, or the byte
// after a leading offset prefix "[T+<ms>ms] " (ms an optional '-' and ASCII digits).
size_t pipeline_marker_position(std::string_view text, size_t line_start);

// Writing side, whole text: every short form at a marker position or exposed line start gains one
// backslash after "$PL".
// Apply once per text (escaping is not idempotent). A text without "$PL" comes back as an equal copy.
std::string escape_pipeline_markers(std::string_view text);
// The same, nothing when no short form needs a backslash (the text is then its own escape).
std::optional<std::string> escape_pipeline_markers_if_needed(std::string_view text);

// Writing side, converter: `rest` is what follows the offset prefix and its blank; a short form at its
// start gains one backslash. Anything else comes back as an equal copy.
std::string escape_leading_pipeline_marker(std::string_view rest);

// Reading side: at every marker position "$PL" without backslash becomes "[Pipeline]", and an escaped
// form at a marker position or exposed line start loses one backslash. A text without "$PL" comes back as an equal copy.
std::string restore_pipeline_markers(std::string_view text);
// The same, nothing when the text would come back unchanged.
std::optional<std::string> restore_pipeline_markers_if_changed(std::string_view text);

}  // namespace ql::core::utils
