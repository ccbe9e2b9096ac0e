// What a summarising plugin needs so that it never hides a problem: the note that follows a capped list
// ("… N more <kind> not shown") and the test that tells a problem line from routine output.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace ql::core::utils {

// "… <hidden> more <kind> not shown" (no line end), the line a capped summary writes after the items it
// kept, with the true number it left out; an empty text when nothing was left out.
std::string more_not_shown(uint64_t hidden, std::string_view kind);

// Appends the note line of `more_not_shown` and a line feed to `out` when `hidden` is above 0.
void append_more_not_shown(std::string& out, uint64_t hidden, std::string_view kind);

// Whether a line reports a problem: it holds, as a whole word in any ASCII case, one of "error",
// "errors", "err", "fail", "fails", "failed", "failure", "failures", "failing", "fatal", "exception",
// "panic", "panicked", "timeout", "crash", "crashed", "abort", "aborted", or the words
// "timed out" or "not found", or an identifier ending in "Error" or "Exception" ("ValueError",
// "java.io.IOException"). A word is a run of ASCII letters and digits; "_" and every other byte part words,
// so "error_count" holds "error" while "errorless" and "terror" do not.
bool is_problem_line(std::string_view line);

}  // namespace ql::core::utils
