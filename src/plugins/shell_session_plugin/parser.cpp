/*
 * Cuts a shell transcript into blocks, starting a new one at each prompt that carries a command,
 * and shortens the output below it by rules picked from the command's first word. Each line is
 * read without its terminal escapes and tested for a prompt; a bare prompt is only counted, and an
 * output line is written, squeezed, masked, dropped or counted as the current mode asks. Pending
 * counts must be written out before any later text, or their notes would stand in the wrong place.
 */
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/shell_session_plugin/types.hpp"

namespace ql::plugins::shell_session_plugin::parser {

namespace utils = core::utils;

namespace {

// The match takes in the blanks after the sign, so its end is where the command starts:
// "user@host:~/src$ ls" matches up to "ls". The other branch is the "+" of a shell trace line.
const utils::Regex& bash_zsh_prompt() {
  static const utils::Regex re(R"(^(?:[\w.-]+@[\w.-]+:?\s*[~/\w.-]*\s*[%#$>]+|\+)\s*)");
  return re;
}
const utils::Regex& powershell_prompt() {
  static const utils::Regex re(R"(^PS\s+[A-Z]:\\[^>]*>\s*)");
  return re;
}
const utils::Regex& cmd_prompt() {
  static const utils::Regex re(R"(^[A-Z]:\\[^>]*>\s*)");
  return re;
}
// Wants a percentage and, later on the line, File or Dir followed by a number, as in "100% New
// File 1024 a.txt"; a bare "100%" does not match.
const utils::Regex& robocopy_file_re() {
  static const utils::Regex re(R"(^\s*\d+%\s+.*?(?:File|Dir)\s+\d+\s+.*$)");
  return re;
}
// A progress-meter row; sizes carry curl's own unit letters, "k" among them ("4286k").
const utils::Regex& curl_progress_re() {
  static const utils::Regex re(R"(^\s*\d+\s+\d[\d.kKMGT]*\s+\d+\s+\d[\d.kKMGT]*\s+.*$)");
  return re;
}
const utils::Regex& tar_file_re() {
  static const utils::Regex re(R"(^(?:x|Extracting)\s+.*$)");
  return re;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Whether a line may open with bash_zsh_prompt()'s "user@host": its run of name bytes from the start ends
// at the "@", or at a byte from 0x80 on, where a letter of another script may go on. A line whose only "@"
// stands later (a mail address in a log) is left unread by the pattern.
bool may_open_user_at_host(std::string_view clean) {
  size_t at = 0;
  while (at < clean.size() && (utils::is_ascii_word_byte(static_cast<unsigned char>(clean[at])) ||
                               clean[at] == '.' || clean[at] == '-')) {
    ++at;
  }
  return at < clean.size() && ((at > 0 && clean[at] == '@') || static_cast<unsigned char>(clean[at]) >= 0x80);
}

// The prompt at the start of a clean line, or nothing. A line of only "+" (and blanks) is a diff's added
// blank line, not a shell trace prompt without a command.
std::optional<size_t> prompt_length(std::string_view clean) {
  if (clean.empty()) return std::nullopt;
  if (clean[0] == '+' || (contains(clean, "@") && may_open_user_at_host(clean))) {
    if (clean[0] == '+' && utils::trim_end(clean) == "+") return std::nullopt;
    if (auto m = bash_zsh_prompt().find(clean)) return m->end;
  }
  // Like the test for "PS", the drive test below checks something its pattern cannot match
  // without, so it spares the regex on ordinary output and loses no prompt.
  if (clean.starts_with("PS")) {
    if (auto m = powershell_prompt().find(clean)) return m->end;
  }
  if (clean.size() >= 3 && clean[1] == ':' && clean[2] == '\\') {
    if (auto m = cmd_prompt().find(clean)) return m->end;
  }
  return std::nullopt;
}

// The line without terminal escapes: a view of `raw` itself when it holds none, else of `storage`.
std::string_view clean_line(std::string_view raw, std::string& storage) {
  if (!contains(raw, "\x1b")) return raw;
  // The returned view points into `storage`, so the caller's string has to outlive it.
  storage = utils::ansi_re().replace_all(raw, "");
  return storage;
}

bool starts_with_digit(std::string_view t) { return !t.empty() && t[0] >= '0' && t[0] <= '9'; }

// NAME=value with an ASCII name that does not start with a digit.
std::optional<std::pair<std::string_view, std::string_view>> env_assignment(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    // Setting bit 0x20 folds upper case onto lower: 'Q' (0x51) becomes 'q' (0x71). The neighbours
    // of the capitals, '@' and '[', land on '`' and '{', just outside the range.
    const bool letter = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
    if (!(letter || (i > 0 && c >= '0' && c <= '9'))) break;
    ++i;
  }
  if (i == 0 || i >= line.size() || line[i] != '=') return std::nullopt;
  return std::make_pair(line.substr(0, i), line.substr(i + 1));
}

// Decides by name and value together. A name with "secret", "token" or "key" in it masks any value
// that is not empty; "pass", "auth" and "cert" spare a path longer than 10 bytes, so
// SSL_CERT_FILE=/etc/ssl/cert.pem (17 bytes) stays readable. The words match anywhere in the name,
// in either case.
bool must_mask(std::string_view name, std::string_view value) {
  const std::string lower = utils::ascii_lower(name);
  const bool strong = contains(lower, "secret") || contains(lower, "token") || contains(lower, "key");
  const bool sensitive = strong || contains(lower, "pass") || contains(lower, "auth") || contains(lower, "cert");
  const bool path_like = (!value.empty() && value[0] == '/') || contains(value, ":\\");
  const size_t n = value.size();
  // An ordinary name is masked on length alone, from 31 bytes up, unless the value looks like a
  // path; a PATH that starts with "/" therefore stays.
  if (!sensitive) return n > 30 && !path_like;
  if (n == 0) return false;
  if (n <= 10 || strong) return true;
  return !path_like;
}

void append_squeezed(std::string_view line, std::string& out) {
  size_t i = 0;
  while (i < line.size()) {
    const size_t sp = line.find("  ", i);
    if (sp == std::string_view::npos) {
      out.append(line.substr(i));
      return;
    }
    // Keeps the first blank of the run and then skips the rest: "a   b" appends "a ", moves on to
    // index 4 and appends "b". Single blanks and tabs are left as they are.
    out.append(line.substr(i, sp + 1 - i));
    i = sp;
    while (i < line.size() && line[i] == ' ') ++i;
  }
}

// Holds the state of one pass over one text. run() moves the blocks out at its end, so an object
// serves for a single call, and the text must outlive it because only a view is kept.
class BlockCompressor {
 public:
  explicit BlockCompressor(std::string_view text) : text_(text) {}

  std::vector<std::string> run() {
    utils::for_each_line(text_, [&](const utils::TextLine& line) {
      std::string_view raw = line.content;
      std::string_view end = line.end;
      // A lone carriage return ending the text belongs to the line's end.
      if (end.empty() && raw.ends_with('\r')) {
        raw.remove_suffix(1);
        end = text_.substr(text_.size() - 1);
      }
      handle(raw, end);
      return true;
    });
    // Counters and empty prompts are never pending together: prompt_line writes out the counters
    // before it counts a prompt, and output_line writes out the prompts before it counts a line.
    flush_counters();
    flush_empty_prompts();
    if (!current_.empty()) blocks_.push_back(std::move(current_));
    // The transcript's last line end is kept as it was: a final line dropped or counted does not add one.
    if (!text_.ends_with('\n') && !blocks_.empty()) {
      std::string& last = blocks_.back();
      if (last.ends_with('\n')) last.pop_back();
      // With the "\n" gone, a "\r" left here is half of an earlier line's "\r\n", unless the text
      // itself ends in "\r". A block left empty by this is removed.
      if (last.ends_with('\r') && !text_.ends_with('\r')) last.pop_back();
      if (last.empty()) blocks_.pop_back();
    }
    return std::move(blocks_);
  }

 private:
  void write(std::string_view raw, std::string_view end) {
    current_.append(raw);
    current_.append(end);
  }

  void handle(std::string_view raw, std::string_view end) {
    std::string cleaned;
    const std::string_view clean = clean_line(raw, cleaned);
    if (auto prompt = prompt_length(clean)) {
      prompt_line(raw, end, utils::trim(clean.substr(*prompt)));
    } else {
      output_line(raw, clean, end);
    }
  }

  void prompt_line(std::string_view raw, std::string_view end, std::string_view command) {
    flush_counters();
    // Only the latest bare prompt is kept, with its line end. The mode is not touched, so output
    // that follows is still handled as the previous command's.
    if (command.empty()) {
      ++empty_prompts_;
      last_prompt_.assign(raw);
      last_prompt_end_.assign(end);
      return;
    }
    // Bare prompts go to the end of the block before the command, so this has to come before that
    // block is closed.
    flush_empty_prompts();
    if (!current_.empty()) {
      blocks_.push_back(current_);
      current_.clear();
    }
    write(raw, end);
    mode_ = parse_command_type(command);
  }

  void output_line(std::string_view raw, std::string_view clean, std::string_view end) {
    flush_empty_prompts();
    if (clean.starts_with(" Volume in drive") || clean.starts_with(" Volume Serial Number")) return;
    const std::string_view t = utils::trim_start(clean);
    // Totals such as "3 File(s) 1,024 bytes" are kept only after a listing or robocopy command; in
    // any other mode they are dropped, without breaking a run of counted lines.
    if (starts_with_digit(t) && (contains(t, " File(s) ") || contains(t, " Dir(s) "))) {
      if (mode_ == CommandType::Listing) return squeeze(clean, end);
      if (mode_ == CommandType::Robocopy) return robocopy(raw, clean, end);
      return;
    }
    switch (mode_) {
      case CommandType::Listing:
      case CommandType::ProcessList:
      case CommandType::DiskUsage:
        return squeeze(clean, end);
      case CommandType::Robocopy:
        return robocopy(raw, clean, end);
      case CommandType::Download:
        // A matching row is only counted. The next line that does not match goes through
        // general(), which writes the note first, so the note stands where the rows were.
        if (starts_with_digit(t) && curl_progress_re().is_match(clean)) {
          ++progress_updates_;
          return;
        }
        return general(raw, end);
      case CommandType::Archive:
        return archive(raw, clean, end);
      case CommandType::Env:
        return env(raw, clean, end);
      // Xcopy, Tree, Top and Find have their own command types but no rule here, so their output
      // is written unchanged, as is any output before the first command.
      default:
        return general(raw, end);
    }
  }

  void squeeze(std::string_view clean, std::string_view end) {
    append_squeezed(clean, current_);
    current_.append(end);
  }

  void robocopy(std::string_view raw, std::string_view clean, std::string_view end) {
    if (contains(clean, "%") && robocopy_file_re().is_match(clean)) {
      ++skipped_files_;
      return;
    }
    general(raw, end);
  }

  void archive(std::string_view raw, std::string_view clean, std::string_view end) {
    const bool file_line = clean.starts_with("inflating:") || clean.starts_with("x ") ||
                           ((clean.starts_with('x') || clean.starts_with("Extracting")) && tar_file_re().is_match(clean));
    if (file_line) {
      const std::string lower = utils::to_lower(clean);
      // A file line holding one of these words is written instead of counted, so that messages
      // survive; a path such as "x src/error.c" is therefore kept too.
      if (!contains(lower, "tar:") && !contains(lower, "error") && !contains(lower, "warning") &&
          !contains(lower, "cannot") && !contains(lower, "failed")) {
        ++extracted_files_;
        return;
      }
    }
    general(raw, end);
  }

  void env(std::string_view raw, std::string_view clean, std::string_view end) {
    auto assignment = env_assignment(clean);
    if (!assignment) return general(raw, end);
    // No counter can be waiting here, because the prompt that set this mode wrote them all out;
    // write() is enough.
    if (!must_mask(assignment->first, assignment->second)) return write(raw, end);
    current_.append(assignment->first);
    current_.append("=[REDACTED]");
    current_.append(end);
  }

  // Writes a line unchanged, escapes included, after the note for the lines counted before it.
  void general(std::string_view raw, std::string_view end) {
    flush_counters();
    write(raw, end);
  }

  void flush_empty_prompts() {
    if (empty_prompts_ == 1) {
      write(last_prompt_, last_prompt_end_);
    } else if (empty_prompts_ >= 2) {
      // The number includes the prompt shown: three bare prompts give the last one followed by "
      // [3 empty prompts skipped]".
      current_.append(last_prompt_);
      current_.append(" [").append(std::to_string(empty_prompts_)).append(" empty prompts skipped]");
      current_.append(last_prompt_end_);
    }
    empty_prompts_ = 0;
  }

  void flush_counter(size_t& counter, std::string_view before, std::string_view after) {
    if (counter == 0) return;
    current_.append(before).append(std::to_string(counter)).append(after);
    counter = 0;
  }

  void flush_counters() {
    // At most one of these is above zero, since each is raised in a mode of its own and the mode
    // changes only after a flush.
    flush_counter(skipped_files_, "  [... skipped ", " file lines ...]\n");
    flush_counter(progress_updates_, "  [... compressed ", " progress bar updates ...]\n");
    flush_counter(extracted_files_, "  [... extracted ", " files ...]\n");
  }

  std::string_view text_;
  std::vector<std::string> blocks_;
  std::string current_;
  CommandType mode_ = CommandType::Other;
  size_t empty_prompts_ = 0;
  std::string last_prompt_;
  std::string last_prompt_end_;
  size_t skipped_files_ = 0;
  size_t progress_updates_ = 0;
  size_t extracted_files_ = 0;
};

}  // namespace

bool has_command_prompt(std::string_view text) {
  bool found = false;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    std::string cleaned;
    const std::string_view clean = clean_line(line.content, cleaned);
    if (auto prompt = prompt_length(clean)) found = !utils::trim(clean.substr(*prompt)).empty();
    // Returns false once a command is found: each later prompt would overwrite `found`, and a bare
    // one would set it back to false.
    return !found;
  });
  return found;
}

std::vector<std::string> compress_shell_session_blocks(std::string_view text) {
  if (text.empty()) return {};
  return BlockCompressor(text).run();
}

CommandType parse_command_type(std::string_view command) {
  command = utils::trim(command);
  // Steps over assignments put before the command, so "LANG=C ls" is read as "ls". An assignment
  // with nothing after it has no blank, ends the loop and comes out as Other.
  while (true) {
    const size_t space = command.find(' ');
    if (space == std::string_view::npos) break;
    const std::string_view token = command.substr(0, space);
    if (!contains(token, "=") || token.starts_with('-')) break;
    command = utils::trim(command.substr(space + 1));
  }
  const std::vector<std::string_view> words = utils::split_white_space(command);
  if (words.empty()) return CommandType::Other;
  const std::string word = utils::to_lower(words.front());
  static constexpr std::array<std::pair<std::string_view, CommandType>, 20> kTable = {{
      {"env", CommandType::Env},          {"set", CommandType::Env},
      {"export", CommandType::Env},       {"ls", CommandType::Listing},
      {"ll", CommandType::Listing},       {"la", CommandType::Listing},
      {"dir", CommandType::Listing},      {"robocopy", CommandType::Robocopy},
      {"curl", CommandType::Download},    {"wget", CommandType::Download},
      {"xcopy", CommandType::Xcopy},      {"tree", CommandType::Tree},
      {"ps", CommandType::ProcessList},   {"get-process", CommandType::ProcessList},
      {"top", CommandType::Top},          {"find", CommandType::Find},
      {"tar", CommandType::Archive},      {"zip", CommandType::Archive},
      {"unzip", CommandType::Archive},    {"df", CommandType::DiskUsage},
  }};
  for (const auto& [name, type] : kTable) {
    // The whole word has to match, in any case: "Get-Process" is found, while "/bin/ls" and "sudo
    // ls" come out as Other.
    if (word == name) return type;
  }
  if (word == "du") return CommandType::DiskUsage;
  return CommandType::Other;
}

}  // namespace ql::plugins::shell_session_plugin::parser
